// Background saving of the settings draft against the document's revision. The page
// edits the draft; this decides when to send it, merges a lost race field by field,
// and retries an unreachable daemon a few times before giving up.
import type { ConfigResult } from '../../bridge/records'
import type { U64 } from '../../bridge/json64'
import { merge3, sameJson } from './merge'

type Obj = Record<string, unknown>

export interface SettingsDocument {
  revision: U64
  settings: Obj
}

export interface AutoSaveDeps {
  save(revision: U64, settings: Obj): Promise<ConfigResult>
  validate(settings: Obj): string
  normalise(settings: Obj): Obj
  /** Whether the saved change needs a service reload to take effect. */
  reloadNeeded(base: Obj, sent: Obj): boolean
  getDraft(): Obj | null
  setDraft(draft: Obj): void
  status(text: string): void
  committed(sent: Obj, base: Obj): void
  conflictAlert(): void
  setTimer?: (f: () => void, ms: number) => unknown
  clearTimer?: (t: unknown) => void
  sleep?: (ms: number) => Promise<void>
}

export const typedDelayMs = 500
const retriedCodes = new Set(['control_timeout', 'control_unreachable'])
const maxRetries = 3

export function createAutoSave(deps: AutoSaveDeps) {
  const setTimer = deps.setTimer ?? ((f: () => void, ms: number) => setTimeout(f, ms))
  const clearTimer = deps.clearTimer ?? ((t: unknown) => clearTimeout(t as ReturnType<typeof setTimeout>))
  const sleep = deps.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)))
  const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T

  let doc: SettingsDocument | null = null
  let seq = 0
  let queued = false
  let saving = false
  let loading = false
  let retries = 0
  let timer: unknown = null
  let disposed = false

  function schedule(ms: number): void {
    if (timer !== null) clearTimer(timer)
    timer = disposed ? null : setTimer(() => {
      timer = null
      void run()
    }, ms)
  }

  function differs(): boolean {
    const draft = deps.getDraft()
    return !!draft && !!doc && !sameJson(draft, deps.normalise(doc.settings))
  }

  function retryLater(message: string): boolean {
    if (retries >= maxRetries) return false
    retries++
    queued = true
    deps.status(`${message}，${retries} 秒后重试`)
    schedule(retries * 1000)
    return true
  }

  /** One save attempt; false when it stopped on a message the user must act on. */
  async function run(): Promise<boolean> {
    const draft = deps.getDraft()
    if (loading || saving || !queued || !doc || !draft) return true
    queued = false
    const invalid = deps.validate(draft)
    if (invalid) {
      deps.status(invalid)
      return false
    }
    const seqAt = seq
    const base = deps.normalise(doc.settings)
    const sent = clone(draft)
    const reload = deps.reloadNeeded(base, sent)
    saving = true
    deps.status('正在保存设置…')
    let r: ConfigResult
    try {
      r = await deps.save(doc.revision, sent)
    } catch {
      saving = false
      if (seq !== seqAt) {
        queued = true
        deps.status('连接中断，正在保存后续更改…')
        schedule(0)
        return true
      }
      if (retryLater('配置保存请求未完成')) return true
      deps.status('配置保存请求连续失败；当前输入仍保留在页面中')
      return false
    }
    saving = false
    if (disposed) return false
    if (r?.ok && r.config) {
      retries = 0
      doc = { revision: r.config.revision, settings: r.config.settings }
      deps.committed(sent, base)
      if (seq === seqAt) {
        deps.setDraft(deps.normalise(doc.settings))
        deps.status(reload ? '设置已保存，重载服务后生效' : '设置已保存并已生效')
      } else {
        queued = true
        deps.status('正在保存后续更改…')
        schedule(0)
      }
      return true
    }
    if (r?.conflict && r.config) {
      doc = { revision: r.config.revision, settings: r.config.settings }
      const theirs = deps.normalise(doc.settings)
      const m = merge3(base, deps.getDraft(), theirs)
      seq++
      if (m.conflicts.length === 0) {
        deps.setDraft(m.value as Obj)
        if (!sameJson(m.value, theirs)) {
          queued = true
          deps.status('已合并后台状态更新，正在继续保存…')
          schedule(0)
        } else deps.status('已同步后台最新设置')
        return true
      }
      deps.setDraft(theirs)
      deps.status('配置已被其他操作修改，已重新加载当前值')
      deps.conflictAlert()
      return false
    }
    if (r && retriedCodes.has(r.errorCode ?? '') && retryLater(r.message || '配置保存请求未完成')) return true
    deps.status(r?.message || '配置未保存')
    return false
  }

  return {
    /** A control changed the draft: toggles save at once, typed values after a pause. */
    edited(typed: boolean): void {
      seq++
      retries = 0
      queued = true
      schedule(typed ? typedDelayMs : 0)
    },
    /** Takes a document read from the daemon; with merge, unsaved edits are kept over it. */
    load(next: SettingsDocument, mergeLocal: boolean): void {
      const theirs = deps.normalise(next.settings)
      const draft = deps.getDraft()
      if (mergeLocal && draft && doc) {
        const m = merge3(deps.normalise(doc.settings), draft, theirs)
        deps.setDraft(m.conflicts.length ? theirs : (m.value as Obj))
      } else deps.setDraft(theirs)
      doc = { revision: next.revision, settings: next.settings }
      seq = 0
      if (differs()) {
        queued = true
        schedule(0)
      }
    },
    setLoading(v: boolean): void {
      loading = v
    },
    document: () => doc,
    busy: () => saving || loading,
    unsaved: () => queued || saving || differs(),
    /** Saves everything pending; false when something is left unsaved. */
    async flush(): Promise<boolean> {
      let asked = false
      for (let i = 0; i < 1500 && !disposed; i++) {
        const idle = !saving && !loading
        if (idle && !queued && !differs()) return true
        if (idle && !queued && !asked) {
          asked = true
          queued = true
        }
        if (idle && queued) {
          if (timer !== null) clearTimer(timer)
          timer = null
          if (!(await run())) return false
          continue
        }
        if (idle && asked && !queued) return false
        await sleep(20)
      }
      return false
    },
    /** Drops a queued save (a reset replaces the document). */
    cancelQueued(): void {
      queued = false
      if (timer !== null) clearTimer(timer)
      timer = null
    },
    dispose(): void {
      disposed = true
      if (timer !== null) clearTimer(timer)
      timer = null
    },
  }
}

export type AutoSave = ReturnType<typeof createAutoSave>
