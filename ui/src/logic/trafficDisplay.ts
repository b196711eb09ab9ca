// The traffic values the side-bar meter shows. Records from "nbr:traffic" are
// taken at most once a second; connection batches reload the values from the model.
import { compareU64, type U64 } from '../bridge/json64'
import type { TrafficRecord } from '../bridge/records'
import { trafficMaxAgeMs, type ConnectionModel } from './connectionModel'

export interface TrafficValues {
  epoch: string
  generation: U64
  cursor: U64
  upload: U64
  download: U64
  sampledAt: number
}

export interface Clock {
  now(): number
  setTimeout(f: () => void, ms: number): unknown
  clearTimeout(h: unknown): void
}

export const browserClock: Clock = {
  now: () => Date.now(),
  setTimeout: (f, ms) => setTimeout(f, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
}

export function sampledAtOf(r: TrafficRecord): number {
  const v = typeof r.sampledAt === 'bigint' ? Number(r.sampledAt) : r.sampledAt
  return typeof v === 'number' && Number.isFinite(v) ? v : 0
}

export class TrafficDisplay {
  value: TrafficValues = { epoch: '', generation: 0, cursor: 0, upload: 0, download: 0, sampledAt: 0 }
  private pending: TrafficRecord | null = null
  private timer: unknown = null
  private updatedAt = 0

  constructor(
    private readonly clock: Clock,
    private readonly changed: () => void,
  ) {}

  /** A record from "nbr:traffic"; the model has already had its turn. */
  offer(r: TrafficRecord): void {
    const v = this.value
    if (r.epoch !== v.epoch || compareU64(r.cursor, v.cursor) <= 0) return
    if (this.pending && compareU64(r.cursor, this.pending.cursor) <= 0) return
    this.pending = r
    if (this.timer !== null) return
    const wait = Math.max(0, this.updatedAt + 1000 - this.clock.now())
    this.timer = this.clock.setTimeout(() => this.fire(), wait)
  }

  private fire(): void {
    this.timer = null
    const r = this.pending
    this.pending = null
    if (!r) return
    const v = this.value
    const now = this.clock.now()
    if (r.epoch !== v.epoch || compareU64(r.cursor, v.cursor) <= 0 || now - sampledAtOf(r) > trafficMaxAgeMs) return
    this.value = {
      epoch: r.epoch,
      generation: r.trafficGeneration,
      cursor: r.cursor,
      upload: r.uploadTotalBytes,
      download: r.downloadTotalBytes,
      sampledAt: sampledAtOf(r),
    }
    this.updatedAt = now
    this.changed()
  }

  /** After each connection batch. */
  followModel(m: ConnectionModel, wasReset: boolean): void {
    const v = this.value
    if (!wasReset && v.epoch === m.epoch && compareU64(v.generation, m.trafficGeneration) === 0) return
    const keep = v.epoch === m.epoch && compareU64(v.cursor, m.trafficCursor) > 0
    if (!keep) {
      this.value = {
        epoch: m.epoch,
        generation: m.trafficGeneration,
        cursor: m.trafficCursor,
        upload: m.uploadTotalBytes,
        download: m.downloadTotalBytes,
        sampledAt: m.trafficSampledAt,
      }
    }
    this.pending = null
    if (this.timer !== null) this.clock.clearTimeout(this.timer)
    this.timer = null
    this.updatedAt = this.clock.now()
    this.changed()
  }

  dispose(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer)
    this.timer = null
  }
}

/** Records older than this never reach the model or the meter. */
export function trafficRecordFresh(r: TrafficRecord, now: number): boolean {
  return now - sampledAtOf(r) <= trafficMaxAgeMs
}
