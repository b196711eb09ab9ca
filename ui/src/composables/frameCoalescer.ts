// Runs a view update once, however often it was asked for in between. While updates stream (the
// log stream brings up to 50 batches a second) they wait for the next frame, so that a frame
// costs one render, layout and paint. A lone update waits a frame's time on a timer instead: one
// frame request keeps the engine's display clock running for a while after it, which wakes the
// window and web processes every frame for the sake of one change a second. A hidden document
// gets no frames, so a timer stands in for them.

export interface FrameCoalescer {
  /** Asks for one run before the next frame (or after `fallbackMs` without frames). */
  schedule(): void
  /** Drops an asked-for run. */
  cancel(): void
}

/** Updates closer together than this count as a stream and follow the frames. */
export const streamingGapMs = 250
const frameMs = 16

export function frameCoalescer(run: () => void, fallbackMs = 100, now = () => performance.now()): FrameCoalescer {
  let frame = 0
  let timer: ReturnType<typeof setTimeout> | undefined
  let lastRun = -Infinity
  const raf = typeof requestAnimationFrame === 'function' ? requestAnimationFrame : undefined

  function cancel(): void {
    if (frame && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(frame)
    frame = 0
    if (timer !== undefined) clearTimeout(timer)
    timer = undefined
  }

  function fire(): void {
    cancel()
    lastRun = now()
    run()
  }

  return {
    schedule(): void {
      if (frame || timer !== undefined) return
      if (raf && now() - lastRun < streamingGapMs) {
        frame = raf(fire)
        timer = setTimeout(fire, fallbackMs)
      } else timer = setTimeout(fire, frameMs)
    },
    cancel,
  }
}
