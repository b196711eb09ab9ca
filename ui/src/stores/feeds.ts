// Holders for the live feeds. The logs, connections and traffic pages build on
// these; the frame needs only their counts and the newest log rows.
import { reactive, shallowRef } from 'vue'
import type { ConnectionBatch, LogBatch, LogEntry, TrafficRecord, UpdateStatus } from '../bridge/records'
import { compareU64, type U64 } from '../bridge/json64'

const maxLogRows = 5000

export function createLogStore() {
  const rows = shallowRef<LogEntry[]>([])
  const state = reactive({ cursor: 0 as U64, streamState: '', message: '' })

  function apply(batch: unknown): void {
    if (!batch || typeof batch !== 'object') return
    const b = batch as LogBatch
    if (typeof b.state === 'string') state.streamState = b.state
    state.message = typeof b.message === 'string' ? b.message : ''
    if (!Array.isArray(b.events) || b.events.length === 0) return
    const added: LogEntry[] = []
    for (const ev of b.events) {
      if (!ev || ev.type !== 'log' || !ev.entry) continue
      const cursor = ev.entry.cursor ?? ev.cursor ?? 0
      // Batches may overlap after a reconnect; keep each cursor once.
      if (compareU64(cursor, state.cursor) <= 0) continue
      state.cursor = cursor
      added.push(ev.entry)
    }
    if (added.length === 0) return
    const next = rows.value.concat(added)
    rows.value = next.length > maxLogRows ? next.slice(next.length - maxLogRows) : next
  }

  return { rows, state, apply }
}

export function createConnectionStore() {
  const state = reactive({ streamState: '', activeCount: 0, cursor: 0 as U64, epoch: '' })
  function apply(batch: unknown): void {
    if (!batch || typeof batch !== 'object') return
    const b = batch as ConnectionBatch
    if (typeof b.state === 'string') state.streamState = b.state
    if (typeof b.activeCount === 'number' && b.activeCount >= 0) state.activeCount = b.activeCount
    if (b.cursor !== undefined) state.cursor = b.cursor
    if (typeof b.epoch === 'string') state.epoch = b.epoch
  }
  return { state, apply }
}

export function createTrafficStore() {
  const latest = shallowRef<TrafficRecord | null>(null)
  return {
    latest,
    apply(rec: unknown) {
      if (rec && typeof rec === 'object') latest.value = rec as TrafficRecord
    },
  }
}

export function createUpdateStore() {
  const status = shallowRef<UpdateStatus | null>(null)
  const progress = shallowRef<unknown>(null)
  return { status, progress }
}

export type LogStore = ReturnType<typeof createLogStore>
export type ConnectionStore = ReturnType<typeof createConnectionStore>
