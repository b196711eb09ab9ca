// Byte amounts in steps of 1024. The unit is chosen after rounding, so a value just
// under a boundary reads as one of the next unit instead of "1024" of this one.

function rounded(v: number, plain: boolean, wholeFrom: number): number {
  return plain || v >= wholeFrom ? Math.round(v) : Math.round(v * 10) / 10
}

/**
 * Plain bytes as whole numbers; larger units with one decimal below `wholeFrom`
 * and whole from there on. The last unit takes any size.
 */
export function scaledBytes(v: number, units: readonly string[], wholeFrom = 100): string {
  if (!Number.isFinite(v) || v <= 0) return `0 ${units[0]}`
  const last = units.length - 1
  let i = 0
  while (v >= 1024 && i < last) {
    v /= 1024
    i++
  }
  let shown = rounded(v, i === 0, wholeFrom)
  if (shown >= 1024 && i < last) {
    v /= 1024
    i++
    shown = rounded(v, false, wholeFrom)
  }
  return i === 0 || shown >= wholeFrom ? `${Math.round(shown)} ${units[i]}` : `${shown.toFixed(1)} ${units[i]}`
}
