// Timers that only keep what is on screen current: while the document is hidden (the window
// minimised, closed to the tray or covered) they stop, and on coming back they run at once, so the
// first frame shows the present.

export function documentHidden(): boolean {
  return typeof document !== 'undefined' && document.visibilityState === 'hidden'
}

/** Calls `fn` on every change of the document's visibility until the returned function is called. */
export function onVisibilityChange(fn: (hidden: boolean) => void): () => void {
  if (typeof document === 'undefined') return () => {}
  const listener = () => fn(documentHidden())
  document.addEventListener('visibilitychange', listener)
  return () => document.removeEventListener('visibilitychange', listener)
}

/** Runs `fn` every `ms` while the document is visible; returns the function that stops it. */
export function visibleInterval(fn: () => void, ms: number): () => void {
  let timer: ReturnType<typeof setInterval> | undefined
  const start = () => {
    if (timer === undefined) timer = setInterval(fn, ms)
  }
  const pause = () => {
    if (timer !== undefined) clearInterval(timer)
    timer = undefined
  }
  const stopWatching = onVisibilityChange((hidden) => {
    if (hidden) return pause()
    if (timer === undefined) fn()
    start()
  })
  if (!documentHidden()) start()
  return () => {
    stopWatching()
    pause()
  }
}
