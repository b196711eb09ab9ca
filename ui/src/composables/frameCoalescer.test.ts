import { afterEach, expect, test, vi } from 'vitest'

afterEach(() => vi.useRealTimers())

// The coalescers share their timer: each test starts from a fresh module, after the fake clock.
async function fresh() {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame', 'performance'] })
  vi.resetModules()
  return import('./frameCoalescer')
}

// A frame request keeps the engine's display clock running: a change a second must not ask for
// frames, a stream of changes must follow them.
test('a lone update runs on a timer; a stream of updates runs once per frame', async () => {
  const { frameCoalescer, streamingGapMs } = await fresh()
  const raf = vi.spyOn(globalThis, 'requestAnimationFrame')
  let runs = 0
  const c = frameCoalescer(() => runs++)

  for (let second = 0; second < 3; second++) {
    c.schedule()
    c.schedule()
    vi.advanceTimersByTime(20)
    expect(runs).toBe(second + 1)
    vi.advanceTimersByTime(1000)
  }
  expect(raf).not.toHaveBeenCalled()

  // Batches 20 ms apart, as under load: after the first, each waits for a frame.
  runs = 0
  for (let i = 0; i < 10; i++) {
    c.schedule()
    vi.advanceTimersByTime(20)
  }
  expect(runs).toBe(10)
  expect(raf).toHaveBeenCalledTimes(9)

  // Quiet again: the next lone update is back on a timer.
  vi.advanceTimersByTime(streamingGapMs)
  c.schedule()
  vi.advanceTimersByTime(20)
  expect(raf).toHaveBeenCalledTimes(9)
  expect(runs).toBe(11)
})

// The frame's log count and the logs page's rows change in one task: one drawing, not two.
test('coalescers share one timer, and cancelling one keeps the other', async () => {
  const { frameCoalescer } = await fresh()
  const runs: string[] = []
  const a = frameCoalescer(() => runs.push('a'))
  const b = frameCoalescer(() => runs.push('b'))
  a.schedule()
  b.schedule()
  expect(vi.getTimerCount()).toBe(1)
  a.cancel()
  vi.advanceTimersByTime(20)
  expect(runs).toEqual(['b'])
  b.schedule()
  b.cancel()
  expect(vi.getTimerCount()).toBe(0)
})
