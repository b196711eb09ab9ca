// The page's side of the shell bridge.
//
// The shell injects window.nbrBridge before any page script runs. The page sends
//   post('{"id":<n>,"method":"<Name>","args":[...]}')
// and the shell answers by calling, with JSON text,
//   nbrBridge.onReply('{"id":<n>,"ok":true,"result":<JSON>}')   or
//   nbrBridge.onReply('{"id":<n>,"ok":false,"error":"<text>"}')
// Events arrive as nbrBridge.onEvent('{"name":"nbr:...","data":<JSON>}').
// Texts, not objects, cross the bridge so that 64-bit integers are parsed exactly here.
// Events sent before the page subscribed are not replayed.
// Every call has a time-out, so a reply the shell never sends cannot stall the page;
// a reply that arrives after its call timed out is dropped.
import { callTimeoutsMs, defaultCallTimeoutMs, type MethodName } from './methods'
import { parseJson, stringifyJson } from './json64'

/** What the desktop shell injects as window.nbrBridge before page scripts run. */
export interface NativeBridge {
  post(message: string): void
  /** Set only when the program runs for end-to-end tests: its deadlines and these waits are shortened alike. */
  readonly timeScale?: number
  onReply?: (text: string) => void
  onEvent?: (text: string) => void
}

declare global {
  interface Window {
    nbrBridge?: NativeBridge
  }
}

export type EventHandler = (data: unknown) => void

export interface Bridge {
  /** False when the page runs outside the program (browser preview). */
  readonly available: boolean
  /** Calls a method of bridge/methods.json; a name not listed there does not compile. */
  call<T = unknown>(method: MethodName, ...args: unknown[]): Promise<T>
  on(name: string, handler: EventHandler): () => void
}

export const previewMessage = '浏览器预览不连接本机后端'

// A reply or event larger than this is dropped rather than parsed.
const maxMessageChars = 64 * 1024 * 1024

export class BridgeError extends Error {}

/** A call the program did not answer in time; its late reply, if any, is dropped. */
export class BridgeTimeoutError extends BridgeError {}

export { callTimeoutsMs, defaultCallTimeoutMs }

export interface BridgeOptions {
  /** Time-out in milliseconds for a method; defaults to bridge/methods.json. */
  timeoutFor?: (method: string) => number
}

function tableTimeout(method: string): number {
  return (Object.hasOwn(callTimeoutsMs, method) && callTimeoutsMs[method as MethodName]) || defaultCallTimeoutMs
}

export function timeoutMessage(method: string, ms: number): string {
  return `程序在 ${Math.ceil(ms / 1000)} 秒内没有答复 ${method} 调用`
}

interface Pending {
  resolve: (v: unknown) => void
  reject: (e: Error) => void
  timer: ReturnType<typeof setTimeout>
}

export function createBridge(native: NativeBridge | undefined, options: BridgeOptions = {}): Bridge {
  if (!native || typeof native.post !== 'function') return previewBridge()
  const scale = native.timeScale
  const timeoutFor =
    options.timeoutFor ??
    (typeof scale === 'number' && scale > 0 && scale < 1 ? (m: string) => tableTimeout(m) * scale : tableTimeout)

  let nextId = 1
  const pending = new Map<number, Pending>()
  const handlers = new Map<string, Set<EventHandler>>()

  native.onReply = (text: string) => {
    const msg = decode(text)
    if (!msg || typeof msg.id !== 'number') return
    const p = pending.get(msg.id)
    if (!p) return
    pending.delete(msg.id)
    clearTimeout(p.timer)
    if (msg.ok === true) p.resolve(msg.result ?? null)
    else p.reject(new BridgeError(typeof msg.error === 'string' && msg.error ? msg.error : '桥接调用失败'))
  }

  native.onEvent = (text: string) => {
    const msg = decode(text)
    if (!msg || typeof msg.name !== 'string') return
    const set = handlers.get(msg.name)
    if (!set) return
    for (const h of [...set]) {
      try {
        h(msg.data ?? null)
      } catch (e) {
        console.error(`event handler for ${msg.name} failed`, e)
      }
    }
  }

  return {
    available: true,
    call<T>(method: MethodName, ...args: unknown[]): Promise<T> {
      const id = nextId++
      return new Promise<T>((resolve, reject) => {
        const ms = timeoutFor(method)
        const timer = setTimeout(() => {
          if (!pending.delete(id)) return
          reject(new BridgeTimeoutError(timeoutMessage(method, ms)))
        }, ms)
        pending.set(id, { resolve: resolve as (v: unknown) => void, reject, timer })
        try {
          native.post(stringifyJson({ id, method, args }))
        } catch (e) {
          pending.delete(id)
          clearTimeout(timer)
          reject(new BridgeError(e instanceof Error ? e.message : String(e)))
        }
      })
    },
    on(name: string, handler: EventHandler): () => void {
      let set = handlers.get(name)
      if (!set) handlers.set(name, (set = new Set()))
      set.add(handler)
      return () => {
        set.delete(handler)
      }
    },
  }
}

function decode(text: unknown): Record<string, unknown> | null {
  if (typeof text !== 'string' || text.length > maxMessageChars) return null
  try {
    const v = parseJson(text)
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null
  } catch {
    return null
  }
}

function previewBridge(): Bridge {
  return {
    available: false,
    call: () => Promise.reject(new BridgeError(previewMessage)),
    on: () => () => {},
  }
}

let shared: Bridge | null = null

/** The page's bridge, created on first use from what the shell injected. */
export function useBridge(): Bridge {
  if (!shared) shared = createBridge(typeof window !== 'undefined' ? window.nbrBridge : undefined)
  return shared
}
