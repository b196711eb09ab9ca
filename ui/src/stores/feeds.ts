// The frame's holders of the live feeds: its own log window (error-report context
// and the navigation count), the connection model the connections page shows, and
// the traffic values the side-bar meter reads.
import { reactive, ref, shallowRef } from 'vue'
import type { ConnectionBatch, LogBatch, LogEntry, TrafficRecord, UpdateStatus } from '../bridge/records'
import type { U64 } from '../bridge/json64'
import { frameCoalescer } from '../composables/frameCoalescer'
import { ConnectionModel } from '../logic/connectionModel'
import { LogWindow, maxU64 } from '../logic/logWindow'
import { browserClock, TrafficDisplay, trafficRecordFresh, type Clock, type TrafficValues } from '../logic/trafficDisplay'

export function createLogStore() {
  const window = new LogWindow()
  const rows = shallowRef<LogEntry[]>([])
  const state = reactive({ clearedThrough: 0 as U64, streamState: '', message: '' })
  // The frame shows the count on every page: once per frame, not once per batch.
  const showRows = frameCoalescer(() => (rows.value = window.rows))

  function apply(batch: unknown): void {
    if (!batch || typeof batch !== 'object') return
    const b = batch as LogBatch
    if (typeof b.state === 'string' && b.state) state.streamState = b.state
    if (typeof b.message === 'string' && b.message) state.message = b.message
    if (window.apply(b, state.clearedThrough).changed) showRows.schedule()
  }

  /** The cursor to resume after: the larger of the cleared cursor and the newest row. */
  function after(): U64 {
    return maxU64(state.clearedThrough, window.lastCursor())
  }

  /** The logs page cleared its view through this cursor. */
  function clearThrough(cursor: U64): void {
    state.clearedThrough = maxU64(state.clearedThrough, cursor)
    window.dropThrough(state.clearedThrough)
    showRows.cancel()
    rows.value = window.rows
  }

  return { rows, state, apply, after, clearThrough }
}

export function createConnectionStore(clock: Clock = browserClock) {
  const model = new ConnectionModel()
  /** Bumped after every change of the model; views recompute from it. */
  const version = ref(0)
  const traffic = shallowRef<TrafficValues>({ epoch: '', generation: 0, cursor: 0, upload: 0, download: 0, sampledAt: 0 })
  const display = new TrafficDisplay(clock, () => (traffic.value = display.value))

  function apply(batch: unknown): void {
    if (!batch || typeof batch !== 'object') return
    const b = batch as ConnectionBatch
    model.applyBatch(b, clock.now())
    version.value++
    display.followModel(model, b.reset === true)
  }

  function applyTraffic(rec: unknown): void {
    if (!rec || typeof rec !== 'object') return
    const r = rec as TrafficRecord
    if (typeof r.epoch !== 'string' || !trafficRecordFresh(r, clock.now())) return
    if (model.applyTraffic(r, clock.now())) version.value++
    display.offer(r)
  }

  function clearRecent(): void {
    model.clearRecent()
    version.value++
  }

  return { model, version, traffic, apply, applyTraffic, clearRecent, dispose: () => display.dispose() }
}

// The update state outlives the about page: a download keeps running while the user
// is elsewhere, and its progress is kept only while it runs.
export function createUpdateStore() {
  const status = shallowRef<UpdateStatus | null>(null)
  const progress = shallowRef<unknown>(null)
  const updating = ref(false)
  const downloadedPath = ref('')

  function begin(clearPath: boolean): boolean {
    if (updating.value) return false
    updating.value = true
    progress.value = null
    if (clearPath) downloadedPath.value = ''
    return true
  }
  function end(): void {
    updating.value = false
    progress.value = null
  }
  function offerProgress(p: unknown): void {
    if (updating.value && p && typeof p === 'object') progress.value = p
  }

  return { status, progress, updating, downloadedPath, begin, end, offerProgress }
}

export type LogStore = ReturnType<typeof createLogStore>
export type ConnectionStore = ReturnType<typeof createConnectionStore>
