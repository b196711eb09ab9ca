/** Counts in the navigation: exact up to 999, then "999+". */
export function countText(n: number): string {
  if (!Number.isFinite(n) || n < 0) return '0'
  return n > 999 ? '999+' : String(Math.floor(n))
}
