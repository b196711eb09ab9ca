// Runs a view update once, however often it was asked for in between. While updates stream (the
// log stream brings up to 50 batches a second) they wait for the next frame, so that a frame
// costs one render, layout and paint. A lone update waits a frame's time on a timer instead: one
// frame request keeps the engine's display clock running for a while after it, which wakes the
// window and web processes every frame for the sake of one change a second. A hidden document
// gets no frames, so a timer stands in for them.
//
// Every coalescer shares one timer and one frame request: a log batch changes the frame's count
// and the logs page's rows in the same task, so the engine draws the window once, not twice.

export interface FrameCoalescer {
  /** Asks for one run before the next frame (or after `fallbackMs` without frames). */
  schedule(): void
  /** Drops an asked-for run. */
  cancel(): void
}

/** Updates closer together than this count as a stream and follow the frames. */
export const streamingGapMs = 250
const frameMs = 16
const fallbackMs = 100

const queued = new Set<() => void>()
let frame = 0
let timer: ReturnType<typeof setTimeout> | undefined
let lastRun = -Infinity

function stop(): void {
  if (frame && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(frame)
  frame = 0
  if (timer !== undefined) clearTimeout(timer)
  timer = undefined
}

function flush(): void {
  stop()
  lastRun = performance.now()
  const runs = [...queued]
  queued.clear()
  for (const run of runs) run()
}

function request(): void {
  if (frame || timer !== undefined) return
  if (typeof requestAnimationFrame === 'function' && performance.now() - lastRun < streamingGapMs) {
    frame = requestAnimationFrame(flush)
    timer = setTimeout(flush, fallbackMs)
  } else timer = setTimeout(flush, frameMs)
}

export function frameCoalescer(run: () => void): FrameCoalescer {
  // Each coalescer queues its own function, so two coalescers with the same update stay two.
  const own = () => run()
  return {
    schedule(): void {
      queued.add(own)
      request()
    },
    cancel(): void {
      queued.delete(own)
      if (queued.size === 0) stop()
    },
  }
}
