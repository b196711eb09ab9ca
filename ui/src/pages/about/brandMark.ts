// The light trails of the brand mark: from the mark up to the frame's top edge, once
// around the frame just inside its border, and back to the mark.

export interface TrailGeometry {
  /** Centre of the mark, relative to the frame. */
  cx: number
  cy: number
  width: number
  height: number
}

const inset = 4
const radius = 10
const offset = 18

/** The SVG path of one trail; clockwise starts 18 px right of the mark, the other 18 px left. */
export function trailPath(g: TrailGeometry, clockwise: boolean): string {
  const l = inset
  const t = inset
  const r = g.width - inset
  const b = g.height - inset
  const k = radius
  const x0 = Math.min(r - k, Math.max(l + k, g.cx + (clockwise ? offset : -offset)))
  const f = (n: number) => Math.round(n * 10) / 10
  const arc = (x: number, y: number) => `A ${k} ${k} 0 0 ${clockwise ? 1 : 0} ${f(x)} ${f(y)}`
  const around = clockwise
    ? [`L ${f(r - k)} ${t}`, arc(r, t + k), `L ${f(r)} ${f(b - k)}`, arc(r - k, b), `L ${l + k} ${f(b)}`, arc(l, b - k),
       `L ${l} ${t + k}`, arc(l + k, t)]
    : [`L ${l + k} ${t}`, arc(l, t + k), `L ${l} ${f(b - k)}`, arc(l + k, b), `L ${f(r - k)} ${f(b)}`, arc(r, b - k),
       `L ${f(r)} ${t + k}`, arc(r - k, t)]
  return [`M ${f(g.cx)} ${f(g.cy)}`, `L ${f(x0)} ${t}`, ...around, `L ${f(x0)} ${t}`, `L ${f(g.cx)} ${f(g.cy)}`].join(' ')
}
