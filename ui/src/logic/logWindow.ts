// The window of log rows a view keeps: at most 1000 entries in cursor order,
// each cursor once. Shared by the logs page and the frame's own log store.
import { compareU64, type U64 } from '../bridge/json64'
import type { LogBatch, LogEntry } from '../bridge/records'

export const logWindowLimit = 1000
export const gapNotice = '部分较早日志已丢失，已从当前可用位置继续显示。'

export interface LogApplyOutcome {
  /** The batch carried events (of any type). */
  hadEvents: boolean
  /** The rows changed. */
  changed: boolean
}

// A BigInt cursor is never a safe integer, so its text cannot meet a number's key.
const key = (c: U64) => (typeof c === 'bigint' ? c.toString() : c)

export class LogWindow {
  rows: LogEntry[] = []
  private seen = new Set<string | number>()
  gapNotice = ''
  lastHeartbeat = ''

  lastCursor(): U64 {
    return this.rows.length ? this.rows[this.rows.length - 1].cursor : 0
  }

  clear(): void {
    this.rows = []
    this.seen.clear()
    this.gapNotice = ''
  }

  /** Drops rows at or below the cursor. */
  dropThrough(cursor: U64): void {
    const kept = this.rows.filter((r) => compareU64(r.cursor, cursor) > 0)
    if (kept.length === this.rows.length) return
    for (const r of this.rows) if (compareU64(r.cursor, cursor) <= 0) this.seen.delete(key(r.cursor))
    this.rows = kept
  }

  /**
   * Applies the events of a batch. Entries at or below clearedThrough never enter;
   * a gap empties the window; entries older than the last row are merged in order.
   */
  apply(batch: LogBatch, clearedThrough: U64, now: () => Date = () => new Date()): LogApplyOutcome {
    const events = Array.isArray(batch.events) ? batch.events : []
    let changed = false
    let collected: LogEntry[] = []
    for (const ev of events) {
      if (!ev || typeof ev !== 'object') continue
      if (ev.type === 'gap') {
        changed = changed || this.rows.length > 0 || collected.length > 0
        this.rows = []
        this.seen.clear()
        collected = []
        this.gapNotice = gapNotice
      } else if (ev.type === 'heartbeat') {
        this.lastHeartbeat = typeof ev.time === 'string' && ev.time ? ev.time : now().toISOString()
      } else if (ev.type === 'log' && ev.entry && typeof ev.entry === 'object') {
        const cursor = ev.entry.cursor
        if (typeof cursor !== 'number' && typeof cursor !== 'bigint') continue
        if (compareU64(cursor, clearedThrough) <= 0) continue
        const k = key(cursor)
        if (this.seen.has(k)) continue
        this.seen.add(k)
        collected.push(ev.entry)
      }
    }
    if (collected.length > 0) {
      const last = this.rows.length ? this.rows[this.rows.length - 1].cursor : undefined
      let next = this.rows.concat(collected)
      const outOfOrder =
        (last !== undefined && collected.some((e) => compareU64(e.cursor, last) < 0)) ||
        collected.some((e, i) => i > 0 && compareU64(e.cursor, collected[i - 1].cursor) < 0)
      if (outOfOrder) next.sort((a, b) => compareU64(a.cursor, b.cursor))
      if (next.length > logWindowLimit) {
        for (const r of next.slice(0, next.length - logWindowLimit)) this.seen.delete(key(r.cursor))
        next = next.slice(next.length - logWindowLimit)
      }
      this.rows = next
      changed = true
    }
    return { hadEvents: events.length > 0, changed }
  }
}

export function maxU64(a: U64, b: U64): U64 {
  return compareU64(a, b) >= 0 ? a : b
}
