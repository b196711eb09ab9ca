// The page shell already shows a static frame; the application is fetched and mounted after it
// has painted, so the first paint waits on none of its code.
import './styles/app.css'

performance.mark('nbr-script-start')

let booted = false
const boot = () => {
  if (booted) return
  booted = true
  void import('./boot')
}
// Evaluating the application takes longer than painting the frame, and would run first when its
// script is at hand early: it starts once the frame's first paint is reported. A hidden page
// paints nothing, and a timer covers an engine that reports no paint.
if (document.visibilityState === 'visible' && typeof PerformanceObserver === 'function') {
  try {
    new PerformanceObserver((list, observer) => {
      if (list.getEntriesByName('first-contentful-paint').length === 0) return
      observer.disconnect()
      boot()
    }).observe({ type: 'paint', buffered: true })
  } catch {
    boot()
  }
  setTimeout(boot, 300)
} else {
  boot()
}
