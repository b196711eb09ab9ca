// Interface preferences kept in the page's storage. Every read and write
// tolerates a missing or failing store and falls back to the default.
import type { Policy } from '../bridge/records'

export type ThemeMode = 'light' | 'dark' | 'auto'

export const StorageKey = {
  theme: 'nbr-theme',
  uiScale: 'nbr-ui-scale',
  windowScale: 'nbr-window-scale',
  transportPolicy: 'nbr-transport-policy',
  autoMinimizeToTray: 'nbr-auto-minimize-to-tray',
  releaseWebviewOnTray: 'nbr-release-webview-on-tray',
} as const

function store(kind: 'local' | 'session'): Storage | null {
  try {
    return kind === 'local' ? window.localStorage : window.sessionStorage
  } catch {
    return null
  }
}

function read(kind: 'local' | 'session', key: string): string | null {
  try {
    return store(kind)?.getItem(key) ?? null
  } catch {
    return null
  }
}

function write(kind: 'local' | 'session', key: string, value: string): void {
  try {
    store(kind)?.setItem(key, value)
  } catch {
    // A full or disabled store only costs persistence.
  }
}

/** Rounds to a multiple of 10 and clamps to 100..300; anything unreadable is 100. */
export function normaliseScale(v: unknown): number {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN
  if (!Number.isFinite(n)) return 100
  return Math.min(300, Math.max(100, Math.round(n / 10) * 10))
}

export function readTheme(): ThemeMode {
  const v = read('local', StorageKey.theme)
  return v === 'light' || v === 'dark' || v === 'auto' ? v : 'auto'
}
export function writeTheme(v: ThemeMode): void {
  write('local', StorageKey.theme, v)
}

export function readUiScale(): number {
  return normaliseScale(read('local', StorageKey.uiScale))
}
export function writeUiScale(v: number): void {
  write('local', StorageKey.uiScale, String(normaliseScale(v)))
}

export function readWindowScale(): number {
  return normaliseScale(read('session', StorageKey.windowScale))
}
export function writeWindowScale(v: number): void {
  write('session', StorageKey.windowScale, String(normaliseScale(v)))
}

export function readPolicy(): Policy {
  const v = read('local', StorageKey.transportPolicy)
  return v === 'ipc' || v === 'tcp' || v === 'auto' ? v : 'auto'
}
export function writePolicy(v: Policy): void {
  write('local', StorageKey.transportPolicy, v)
}

function readFlag(key: string): boolean {
  return read('local', key) !== '0'
}

export function readAutoMinimizeToTray(): boolean {
  return readFlag(StorageKey.autoMinimizeToTray)
}
export function writeAutoMinimizeToTray(v: boolean): void {
  write('local', StorageKey.autoMinimizeToTray, v ? '1' : '0')
}
export function readReleaseWebviewOnTray(): boolean {
  return readFlag(StorageKey.releaseWebviewOnTray)
}
export function writeReleaseWebviewOnTray(v: boolean): void {
  write('local', StorageKey.releaseWebviewOnTray, v ? '1' : '0')
}
