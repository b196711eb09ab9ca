// The start-up handshake with the shell and the window's zoom.
import { ref } from 'vue'
import type { Bridge } from '../bridge/client'
import { WindowMethod } from '../bridge/names'
import {
  normaliseScale,
  readReleaseWebviewOnTray,
  readUiScale,
  readWindowScale,
  writeUiScale,
  writeWindowScale,
} from '../stores/preferences'

interface Size {
  width: number
  height: number
}
interface Position {
  x: number
  y: number
}

function isSize(v: unknown): v is Size {
  const s = v as Size
  return !!s && Number.isFinite(s.width) && Number.isFinite(s.height) && s.width > 0 && s.height > 0
}
function isPosition(v: unknown): v is Position {
  const p = v as Position
  return !!p && Number.isFinite(p.x) && Number.isFinite(p.y)
}

export function useWindow(bridge: Bridge) {
  const name = ref('')
  const scale = ref(readUiScale())
  let releaseChain: Promise<unknown> = Promise.resolve()

  async function applyZoom(): Promise<void> {
    const root = document.documentElement
    try {
      await bridge.call(WindowMethod.setZoom, scale.value / 100)
      root.style.removeProperty('--ui-scale')
    } catch {
      root.style.setProperty('--ui-scale', String(scale.value / 100))
    }
  }

  async function resizeBy(ratio: number, keepCentre: boolean): Promise<void> {
    const size = await bridge.call<unknown>(WindowMethod.getSize)
    if (!isSize(size)) return
    const next = { width: Math.round(size.width * ratio), height: Math.round(size.height * ratio) }
    let pos: unknown = null
    if (keepCentre) pos = await bridge.call<unknown>(WindowMethod.getPosition)
    await bridge.call(WindowMethod.setSize, next.width, next.height)
    if (keepCentre && isPosition(pos)) {
      const cx = pos.x + size.width / 2
      const cy = pos.y + size.height / 2
      await bridge.call(WindowMethod.setPosition, Math.round(cx - next.width / 2), Math.round(cy - next.height / 2))
    }
  }

  /** Window size and zoom first, then the handshake that tells the shell the page is up. */
  async function handshake(): Promise<void> {
    if (!bridge.available) return
    const previous = readWindowScale()
    if (previous !== scale.value) {
      try {
        await resizeBy(scale.value / previous, true)
        writeWindowScale(scale.value)
      } catch {
        // A window that cannot be resized keeps its size; the zoom still applies.
      }
    }
    await applyZoom()
    // No WindowCentre here: on Linux the window manager places the window, and the resize
    // above already kept its old centre.
    try {
      const n = await bridge.call<unknown>(WindowMethod.name)
      name.value = typeof n === 'string' ? n : ''
      await bridge.call('CompleteWindowStartup', name.value, readReleaseWebviewOnTray())
    } catch {
      // Without the handshake the shell keeps its defaults.
    }
  }

  /** Changes the interface scale (from the settings page). */
  async function setScale(value: number): Promise<void> {
    const next = normaliseScale(value)
    if (next === scale.value) return
    const ratio = next / scale.value
    scale.value = next
    try {
      await resizeBy(ratio, false)
    } catch {
      // The zoom still applies when the window cannot be resized.
    }
    writeWindowScale(next)
    await applyZoom()
    writeUiScale(next)
  }

  /** Reports the release preference; calls run strictly one after another. */
  function setReleaseWebviewOnTray(enabled: boolean): Promise<unknown> {
    releaseChain = releaseChain.then(() => bridge.call('SetReleaseWebviewOnTray', name.value, enabled).catch(() => {}))
    return releaseChain
  }

  return { name, scale, handshake, setScale, setReleaseWebviewOnTray, applyZoom }
}
