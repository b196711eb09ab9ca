// The page's copy of the program's table of forwarded sessions, kept across page
// visits and rebuilt whenever the table's epoch changes.
import { compareU64, type U64 } from '../bridge/json64'
import type { ConnectionBatch, ForwardConnection, TrafficRecord } from '../bridge/records'

export const recentLimit = 1000
export const trafficMaxAgeMs = 2000

export class ConnectionModel {
  epoch = ''
  cursor: U64 = 0
  trafficCursor: U64 = 0
  trafficSampledAt = 0
  activeCount = 0
  recentCount = 0
  untrackedActive = 0
  trafficGeneration: U64 = 0
  uploadTotalBytes: U64 = 0
  downloadTotalBytes: U64 = 0
  active = new Map<string, ForwardConnection>()
  recent: ForwardConnection[] = []
  // The IDs in `recent`: most upserts are open sessions that were never there, and looking
  // each up in the list made a batch of 1000 cost a million comparisons.
  private recentIDs = new Set<string>()
  clearedRecentIDs = new Set<string>()
  state = 'offline'
  errorCode = ''
  message = '等待连接转发会话流'

  reset(forgetCleared: boolean): void {
    this.epoch = ''
    this.cursor = 0
    this.trafficCursor = 0
    this.trafficSampledAt = 0
    this.activeCount = 0
    this.recentCount = 0
    this.untrackedActive = 0
    this.trafficGeneration = 0
    this.uploadTotalBytes = 0
    this.downloadTotalBytes = 0
    this.active = new Map()
    this.recent = []
    this.recentIDs.clear()
    if (forgetCleared) this.clearedRecentIDs = new Set()
  }

  /** Applies a batch; returns whether table data changed. */
  applyBatch(b: ConnectionBatch, now: number): boolean {
    const batchEpoch = typeof b.epoch === 'string' && b.epoch ? b.epoch : this.epoch
    const epochChanged = this.epoch !== '' && batchEpoch !== this.epoch
    if (epochChanged) this.reset(true)
    if (b.reset === true) this.reset(epochChanged)
    if (batchEpoch) this.epoch = batchEpoch

    const cursor = isU64(b.cursor) ? b.cursor : 0
    const stale = b.reset !== true && batchEpoch === this.epoch && compareU64(cursor, 0) > 0 && compareU64(cursor, this.cursor) <= 0
    let changed = false
    if (!stale) {
      if (compareU64(cursor, this.cursor) > 0) this.cursor = cursor
      if (isCount(b.activeCount)) this.activeCount = b.activeCount
      if (isCount(b.recentCount)) this.recentCount = b.recentCount
      if (isCount(b.untrackedActive)) this.untrackedActive = b.untrackedActive
      if (b.reset === true || compareU64(cursor, this.trafficCursor) >= 0) {
        this.takeTraffic(b, cursor, now)
      }
      if (Array.isArray(b.removed)) {
        for (const id of b.removed) {
          if (typeof id !== 'string') continue
          this.active.delete(id)
          this.dropRecent(id)
          this.clearedRecentIDs.delete(id)
        }
      }
      if (Array.isArray(b.upserts)) for (const s of b.upserts) this.applyUpsert(s)
      changed = true
    }
    if (typeof b.state === 'string' && b.state) {
      this.state = b.state
      if (b.state === 'live') this.errorCode = ''
      else if ('errorCode' in b) this.errorCode = typeof b.errorCode === 'string' ? b.errorCode : ''
    }
    if (typeof b.message === 'string' && b.message) this.message = b.message
    return changed
  }

  /** A traffic record ("nbr:traffic") for this epoch with a newer cursor. */
  applyTraffic(r: TrafficRecord, now: number): boolean {
    if (!this.epoch || r.epoch !== this.epoch || compareU64(r.cursor, this.trafficCursor) <= 0) return false
    this.takeTraffic(r, r.cursor, now)
    return true
  }

  clearRecent(): void {
    for (const s of this.recent) this.clearedRecentIDs.add(s.id)
    this.recent = []
    this.recentIDs.clear()
  }

  private takeTraffic(
    v: { trafficGeneration?: U64; uploadTotalBytes?: U64; downloadTotalBytes?: U64 },
    cursor: U64,
    now: number,
  ): void {
    this.trafficCursor = cursor
    this.trafficGeneration = isU64(v.trafficGeneration) ? v.trafficGeneration : 0
    this.uploadTotalBytes = isU64(v.uploadTotalBytes) ? v.uploadTotalBytes : 0
    this.downloadTotalBytes = isU64(v.downloadTotalBytes) ? v.downloadTotalBytes : 0
    this.trafficSampledAt = now
  }

  private dropRecent(id: string): void {
    if (!this.recentIDs.delete(id)) return
    const i = this.recent.findIndex((s) => s.id === id)
    if (i >= 0) this.recent.splice(i, 1)
  }

  private applyUpsert(s: ForwardConnection): void {
    if (!s || typeof s !== 'object' || typeof s.id !== 'string') return
    if (s.state === 'closed') {
      this.active.delete(s.id)
      this.dropRecent(s.id)
      if (!this.clearedRecentIDs.has(s.id)) {
        this.recent.unshift(s)
        this.recentIDs.add(s.id)
        for (const dropped of this.recent.splice(recentLimit)) this.recentIDs.delete(dropped.id)
      }
    } else {
      this.clearedRecentIDs.delete(s.id)
      this.dropRecent(s.id)
      this.active.set(s.id, s)
    }
  }
}

function isU64(v: unknown): v is U64 {
  return (typeof v === 'number' && Number.isInteger(v) && v >= 0) || (typeof v === 'bigint' && v >= 0n)
}

function isCount(v: unknown): v is number {
  return typeof v === 'number' && Number.isInteger(v) && v >= 0
}

function timeOf(t: string | undefined): number {
  const ms = typeof t === 'string' ? Date.parse(t) : NaN
  return Number.isFinite(ms) ? ms : 0
}

// Each time is read once, not once per comparison: 10,000 sessions sorted by parsing their
// times in the comparison took most of a second in the page's engine.
function newestFirst(list: Iterable<ForwardConnection>, time: (s: ForwardConnection) => number): ForwardConnection[] {
  const keyed = Array.from(list, (s) => ({ s, t: time(s) }))
  keyed.sort((a, b) => b.t - a.t)
  return keyed.map((k) => k.s)
}

/** Open sessions, newest start first. */
export function sortActive(list: Iterable<ForwardConnection>): ForwardConnection[] {
  return newestFirst(list, (s) => timeOf(s.startedAt))
}

/** Finished sessions, newest end (or start) first. */
export function sortRecent(list: readonly ForwardConnection[]): ForwardConnection[] {
  return newestFirst(list, (s) => timeOf(s.endedAt || s.startedAt))
}

export function matchesSearch(s: ForwardConnection, search: string): boolean {
  const q = search.trim().toLowerCase()
  if (!q) return true
  const texts = [s.hostname, s.sourceAddress, s.kind, s.target]
  for (const r of Array.isArray(s.matchedRules) ? s.matchedRules : []) if (r) texts.push(r.id, r.title)
  return texts.some((t) => typeof t === 'string' && t.toLowerCase().includes(q))
}
