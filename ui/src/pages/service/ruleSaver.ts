// The automatic rule save: one save at a time, a change during a save causes one more
// afterwards, a revision conflict reloads, an unreachable backend is retried a few times.
import { reactive } from 'vue'
import type { U64 } from '../../bridge/json64'
import { sameSet } from './catalog'

export interface SaveAnswer {
  ok: boolean
  errorCode?: string
  message?: string
  revision?: U64
  enabled?: string[] | null
  quicEnabled?: string[] | null
}

export interface SaverHooks {
  save(revision: U64, enabled: string[], quicEnabled: string[]): Promise<SaveAnswer>
  /** A save was taken: the caller adopts the result (revision, catalog). */
  saved(result: SaveAnswer): void
  /** Another place changed the rules: reload the catalog and tell the user. */
  conflict(): Promise<void>
}

export const maxSaveRetries = 3
const finishCheckMs = 20
const finishChecks = 400

const list = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [])

export function createRuleSaver(hooks: SaverHooks) {
  const state = reactive({
    revision: 0 as U64,
    selection: [] as string[],
    quic: [] as string[],
    savedSelection: [] as string[],
    savedQuic: [] as string[],
    saving: false,
    message: '',
    changes: 0,
    retries: 0,
  })
  let again = false
  let retryTimer: ReturnType<typeof setTimeout> | null = null
  let disposed = false

  const dirty = (): boolean => !sameSet(state.selection, state.savedSelection) || !sameSet(state.quic, state.savedQuic)

  function cancelRetry(): void {
    if (retryTimer) clearTimeout(retryTimer)
    retryTimer = null
  }

  /** A freshly loaded catalog: its selection is the saved one. */
  function load(revision: U64, enabled: string[], quic: string[]): void {
    cancelRetry()
    state.revision = revision
    state.selection = [...enabled]
    state.quic = [...quic]
    state.savedSelection = [...enabled]
    state.savedQuic = [...quic]
    state.retries = 0
  }

  function change(selection: string[], quic: string[]): void {
    state.selection = selection
    state.quic = quic
    state.changes++
    cancelRetry()
    void save()
  }

  function retryLater(text: string): void {
    state.retries++
    const n = state.retries
    state.message = `${text}，${n} 秒后重试`
    retryTimer = setTimeout(() => {
      retryTimer = null
      void save()
    }, n * 1000)
  }

  async function save(): Promise<void> {
    if (disposed) return
    if (state.saving) {
      again = true
      return
    }
    state.saving = true
    try {
      do {
        again = false
        await saveOnce()
      } while ((again || (state.changes !== startedAt && dirty())) && !disposed && !retryTimer)
    } finally {
      state.saving = false
    }
  }

  let startedAt = 0
  async function saveOnce(): Promise<void> {
    startedAt = state.changes
    state.message = '正在保存规则…'
    let r: SaveAnswer
    try {
      r = await hooks.save(state.revision, [...state.selection], [...state.quic])
    } catch {
      if (state.changes !== startedAt) {
        state.message = '连接中断，正在保存后续规则选择…'
        again = true
      } else if (state.retries < maxSaveRetries) {
        retryLater('规则保存请求未完成')
      } else {
        state.message = '规则保存请求连续失败；当前选择仍保留在页面中'
      }
      return
    }
    if (disposed) return
    if (r && r.ok) {
      state.retries = 0
      state.message = typeof r.message === 'string' ? r.message : ''
      if (r.revision !== undefined) state.revision = r.revision
      state.savedSelection = list(r.enabled)
      state.savedQuic = list(r.quicEnabled)
      if (state.changes === startedAt) {
        state.selection = [...state.savedSelection]
        state.quic = [...state.savedQuic]
      }
      hooks.saved(r)
      return
    }
    const code = r?.errorCode ?? ''
    if (code === 'config_revision_conflict') {
      // The pending change is dropped: the reloaded catalog is the truth.
      state.changes = startedAt
      state.message = '规则已在其他位置修改，已重新加载最新选择'
      await hooks.conflict()
      state.message = '规则已在其他位置修改，已重新加载最新选择'
      return
    }
    if ((code === 'control_timeout' || code === 'control_unreachable') && state.retries < maxSaveRetries) {
      retryLater(r?.message || '规则保存请求未完成')
      return
    }
    state.message = r?.message || '规则保存失败'
  }

  const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

  /** Saves until nothing is pending; true when nothing is left unsaved. */
  async function finish(): Promise<boolean> {
    cancelRetry()
    for (let i = 0; i < finishChecks && !disposed; i++) {
      if (!state.saving && !dirty()) return true
      if (!state.saving) {
        cancelRetry()
        void save()
      }
      await sleep(finishCheckMs)
    }
    return !state.saving && !dirty()
  }

  function dispose(): void {
    disposed = true
    cancelRetry()
  }

  return { state, dirty, load, change, save, finish, cancelRetry, dispose }
}

export type RuleSaver = ReturnType<typeof createRuleSaver>
