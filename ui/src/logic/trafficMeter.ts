// The side-bar traffic meter: rates from the totals, the paused amounts kept out
// of the total (remembered per epoch and traffic generation), and the 36 s curve.

import { scaledBytes } from './byteUnits'

export const meterStorageKey = 'nbr-traffic-meter-v1'
export const sampleCount = 39
export const staleAfterMs = 1500
const minIntervalMs = 1000
const thresholds = [10, 100, 1024, 10240, 102400, 1048576, 10485760]

export interface MeterRecord {
  epoch: string
  generation: number
  paused: boolean
  excludedUpload: number
  excludedDownload: number
  pausedUpload: number
  pausedDownload: number
}

export interface MeterInputs {
  available: boolean
  running: boolean
  streamState: string
  epoch: string
  generation: number
  uploadTotal: number
  downloadTotal: number
  /** Milliseconds since the Unix epoch; 0 when unknown. */
  sampledAt: number
}

export interface MeterStorage {
  get(): string | null
  set(text: string): void
}

export function freshRecord(epoch: string, generation: number): MeterRecord {
  return { epoch, generation, paused: false, excludedUpload: 0, excludedDownload: 0, pausedUpload: 0, pausedDownload: 0 }
}

const amount = (v: unknown) => typeof v === 'number' && Number.isFinite(v) && v >= 0

/** The stored record when it belongs to this epoch and generation and is well formed. */
export function loadRecord(text: string | null, epoch: string, generation: number): MeterRecord {
  try {
    const r = text ? (JSON.parse(text) as Record<string, unknown>) : null
    if (
      r && typeof r === 'object' && r.epoch === epoch && r.generation === generation && typeof r.paused === 'boolean' &&
      amount(r.excludedUpload) && amount(r.excludedDownload) && amount(r.pausedUpload) && amount(r.pausedDownload)
    ) {
      return r as unknown as MeterRecord
    }
  } catch {
    // A damaged record is replaced by a fresh one.
  }
  return freshRecord(epoch, generation)
}

/** 0..1 on a piecewise-logarithmic scale of seven thresholds. */
export function rateScale(rate: number): number {
  if (!(rate > 0)) return 0
  for (let n = 0; n < thresholds.length; n++) if (rate <= thresholds[n]) return (n + rate / thresholds[n]) / 7
  return 1
}

export function meterBytes(v: number): string {
  return scaledBytes(v, ['B', 'KB', 'MB', 'GB', 'TB'])
}

const y = (v: number) => 38 - Math.min(1, Math.max(0, v)) * 36
const f = (n: number) => n.toFixed(2)

/** The curve of one direction; s is the animation offset (0..5). */
export function curvePath(values: readonly number[], s: number): string {
  const n = values.length
  if (n === 0) return ''
  const vs = values.slice()
  if (n > 1) vs[n - 1] = vs[n - 2] + (vs[n - 1] - vs[n - 2]) * (s / 5)
  const x = (i: number) => (i - 1) * 5 - s
  let d = `M${f(x(0))} ${f(y(vs[0]))}`
  for (let i = 1; i < n; i++) {
    const ex = i < n - 1 ? (x(i) + x(i + 1)) / 2 : x(i)
    const ey = i < n - 1 ? (y(vs[i]) + y(vs[i + 1])) / 2 : y(vs[i])
    d += ` Q${f(x(i))} ${f(y(vs[i]))} ${f(ex)} ${f(ey)}`
  }
  return d
}

export class MeterModel {
  record: MeterRecord = freshRecord('', 0)
  samples: [number, number][] = Array.from({ length: sampleCount }, () => [0, 0] as [number, number])
  upRate = 0
  downRate = 0
  private lastUp = 0
  private lastDown = 0
  private lastLocal = 0
  private lastSampledAt = 0
  private lastFresh = 0
  inputs: MeterInputs = {
    available: false, running: false, streamState: '', epoch: '', generation: 0, uploadTotal: 0, downloadTotal: 0, sampledAt: 0,
  }

  constructor(private readonly storage: MeterStorage) {}

  private live(): boolean {
    const i = this.inputs
    return i.available && i.running && i.streamState === 'live'
  }

  enabled(): boolean {
    return this.live() && this.inputs.epoch !== ''
  }

  statusText(): string {
    const i = this.inputs
    if (!i.available) return '流量统计不可用'
    if (!i.running) return '服务已停止'
    if (i.streamState !== 'live') return '正在连接流量统计'
    return this.record.paused ? '点击继续统计' : '点击暂停统计'
  }

  effective(): { up: number; down: number } {
    const r = this.record
    const up = r.paused ? r.pausedUpload : this.inputs.uploadTotal
    const down = r.paused ? r.pausedDownload : this.inputs.downloadTotal
    return { up: Math.max(0, up - r.excludedUpload), down: Math.max(0, down - r.excludedDownload) }
  }

  /** The epoch or traffic generation changed (also at start). */
  sourceChanged(now: number): void {
    const i = this.inputs
    if (!i.epoch || (this.record.epoch === i.epoch && this.record.generation === i.generation)) return
    this.record = loadRecord(this.safeGet(), i.epoch, i.generation)
    this.reset(now)
  }

  reset(now: number): void {
    for (const s of this.samples) s[0] = s[1] = 0
    this.upRate = this.downRate = 0
    this.remember(now)
    this.lastFresh = now
  }

  private remember(now: number): void {
    const e = this.effective()
    this.lastUp = e.up
    this.lastDown = e.down
    this.lastLocal = now
    this.lastSampledAt = this.inputs.sampledAt
  }

  click(now: number): void {
    if (!this.enabled()) return
    const r = { ...this.record }
    const i = this.inputs
    if (!r.paused) {
      r.paused = true
      r.pausedUpload = i.uploadTotal
      r.pausedDownload = i.downloadTotal
    } else {
      r.paused = false
      r.excludedUpload += Math.max(0, i.uploadTotal - r.pausedUpload)
      r.excludedDownload += Math.max(0, i.downloadTotal - r.pausedDownload)
    }
    this.record = r
    try {
      this.storage.set(JSON.stringify(r))
    } catch {
      // Only persistence is lost.
    }
    this.upRate = this.downRate = 0
    this.remember(now)
    this.lastFresh = now
  }

  /** New totals arrived. */
  totalsChanged(now: number): void {
    if (this.record.paused) return
    const i = this.inputs
    const interval = i.sampledAt > this.lastSampledAt ? i.sampledAt - this.lastSampledAt : now - this.lastLocal
    const stale = i.sampledAt > 0 && now - i.sampledAt > staleAfterMs
    const e = this.effective()
    if (this.live() && !stale) {
      const span = Math.max(interval, minIntervalMs)
      this.upRate = (Math.max(0, e.up - this.lastUp) / span) * 1000
      this.downRate = (Math.max(0, e.down - this.lastDown) / span) * 1000
    } else {
      this.upRate = this.downRate = 0
    }
    this.remember(now)
    this.lastFresh = stale ? now - staleAfterMs : now
  }

  /** The one-second sample; true when the curve moved. */
  tick(now: number): boolean {
    if (this.record.paused) return false
    if (now - this.lastFresh >= staleAfterMs) this.upRate = this.downRate = 0
    const sample: [number, number] = [rateScale(this.upRate), rateScale(this.downRate)]
    if (sample[0] === 0 && sample[1] === 0 && this.samples.every((s) => s[0] === 0 && s[1] === 0)) return false
    this.samples.shift()
    this.samples.push(sample)
    return true
  }

  private safeGet(): string | null {
    try {
      return this.storage.get()
    } catch {
      return null
    }
  }
}
