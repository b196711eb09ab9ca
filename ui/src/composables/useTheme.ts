import { onBeforeUnmount, ref } from 'vue'
import { readTheme, writeTheme, type ThemeMode } from '../stores/preferences'

type Resolved = 'light' | 'dark'

function systemDark(): boolean {
  try {
    return window.matchMedia('(prefers-color-scheme: dark)').matches
  } catch {
    return false
  }
}

export function prefersReducedMotion(): boolean {
  try {
    return window.matchMedia('(prefers-reduced-motion: reduce)').matches
  } catch {
    return false
  }
}

/** Reveal duration: distance to the farthest corner plus 24 px at 2.6 px/ms, within 340..620 ms. */
export function revealDuration(x: number, y: number, width: number, height: number): number {
  const dx = Math.max(x, width - x)
  const dy = Math.max(y, height - y)
  const ms = (Math.hypot(dx, dy) + 24) / 2.6
  return Math.round(Math.min(620, Math.max(340, ms)))
}

export function useTheme() {
  const mode = ref<ThemeMode>(readTheme())
  const resolved = ref<Resolved>('light')

  function apply(): void {
    resolved.value = mode.value === 'auto' ? (systemDark() ? 'dark' : 'light') : mode.value
    const root = document.documentElement
    root.setAttribute('data-theme-mode', mode.value)
    root.setAttribute('data-theme', resolved.value)
    root.style.colorScheme = resolved.value
  }

  let media: MediaQueryList | null = null
  const onSystemChange = () => {
    if (mode.value === 'auto') apply()
  }
  try {
    media = window.matchMedia('(prefers-color-scheme: dark)')
    media.addEventListener('change', onSystemChange)
  } catch {
    media = null
  }
  onBeforeUnmount(() => media?.removeEventListener('change', onSystemChange))
  apply()

  function setMode(next: ThemeMode): void {
    mode.value = next
    writeTheme(next)
    apply()
  }

  /** Flips between light and dark, revealed by a circle growing from the switch. */
  function toggle(origin?: HTMLElement | null): void {
    const next: Resolved = resolved.value === 'dark' ? 'light' : 'dark'
    const doc = document as Document & { startViewTransition?: (cb: () => void) => { ready: Promise<void> } }
    if (!origin || prefersReducedMotion() || typeof doc.startViewTransition !== 'function') {
      setMode(next)
      return
    }
    const r = origin.getBoundingClientRect()
    const x = r.left + r.width / 2
    const y = r.top + r.height / 2
    const w = window.innerWidth
    const h = window.innerHeight
    const radius = Math.hypot(Math.max(x, w - x), Math.max(y, h - y)) + 24
    const duration = revealDuration(x, y, w, h)
    const transition = doc.startViewTransition(() => setMode(next))
    transition.ready
      .then(() => {
        document.documentElement.animate(
          { clipPath: [`circle(0px at ${x}px ${y}px)`, `circle(${radius}px at ${x}px ${y}px)`] },
          { duration, easing: 'ease-out', pseudoElement: '::view-transition-new(root)' },
        )
      })
      .catch(() => {})
  }

  return { mode, resolved, setMode, toggle }
}
