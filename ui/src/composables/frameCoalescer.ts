// Runs a view update once before the next frame, however often it was asked for in between:
// the log stream brings up to 50 batches a second, and each reactive change costs a render,
// a layout and a paint. A hidden document gets no frames, so a timer stands in for them.

export interface FrameCoalescer {
  /** Asks for one run before the next frame (or after `fallbackMs` without frames). */
  schedule(): void
  /** Drops an asked-for run. */
  cancel(): void
}

export function frameCoalescer(run: () => void, fallbackMs = 100): FrameCoalescer {
  let frame = 0
  let timer: ReturnType<typeof setTimeout> | undefined
  const raf = typeof requestAnimationFrame === 'function' ? requestAnimationFrame : undefined

  function cancel(): void {
    if (frame && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(frame)
    frame = 0
    if (timer !== undefined) clearTimeout(timer)
    timer = undefined
  }

  function fire(): void {
    cancel()
    run()
  }

  return {
    schedule(): void {
      if (frame || timer !== undefined) return
      if (raf) frame = raf(fire)
      timer = setTimeout(fire, fallbackMs)
    },
    cancel,
  }
}
