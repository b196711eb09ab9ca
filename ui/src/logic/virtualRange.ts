// The slice of a long list that is actually rendered.

export interface VirtualSpec {
  rowHeight: number
  /** Rows rendered above the first visible one. */
  above: number
  /** Rows rendered beyond those that fit the viewport. */
  extra: number
  /** Height of a sticky header inside the scrolled box. */
  header?: number
}

export function virtualRange(spec: VirtualSpec, scrollTop: number, viewport: number, total: number) {
  const top = Math.max(0, scrollTop - (spec.header ?? 0))
  const start = Math.min(total, Math.max(0, Math.floor(top / spec.rowHeight) - spec.above))
  const count = Math.ceil(Math.max(0, viewport) / spec.rowHeight) + spec.extra
  const end = Math.min(total, start + count)
  return { start, end, offset: start * spec.rowHeight, height: total * spec.rowHeight }
}
