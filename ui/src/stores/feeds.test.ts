import { afterEach, describe, expect, test, vi } from 'vitest'
import { watch } from 'vue'
import type { LogStreamEvent } from '../bridge/records'
import { createLogStore } from './feeds'

const log = (cursor: number): LogStreamEvent => ({
  type: 'log', cursor, entry: { cursor, time: '2026-12-15T10:00:00Z', level: 'INFO', message: `m${cursor}` },
})

describe('frame log store', () => {
  afterEach(() => {
    vi.useRealTimers()
    vi.unstubAllGlobals()
  })

  // Every page renders the frame's log count: a burst of batches must cost one update, and a
  // hidden document, which gets no frames, must still see the rows.
  test.each([
    ['at the next frame', false, () => vi.advanceTimersToNextFrame()],
    ['without frames, after the fallback time', true, () => vi.advanceTimersByTime(100)],
  ])('a burst of batches reaches the rows once, %s', (_name, hidden, advance) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] })
    if (hidden) vi.stubGlobal('requestAnimationFrame', () => 1)
    const store = createLogStore()
    let updates = 0
    watch(store.rows, () => updates++, { flush: 'sync' })
    for (let c = 1; c <= 3; c++) store.apply({ state: 'live', events: [log(c)] })
    expect(updates).toBe(0)
    advance()
    expect(updates).toBe(1)
    expect(store.rows.value.map((r) => r.cursor)).toEqual([1, 2, 3])
  })
})
