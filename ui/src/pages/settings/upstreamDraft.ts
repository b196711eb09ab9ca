// The upstream DNS settings have a draft of their own: they are saved by replacing
// `dns.upstream` in the current document, so an edit there never waits on, or gets
// lost in, an unrelated main-page save.
import { reactive } from 'vue'
import type { ConfigResult } from '../../bridge/records'
import type { U64 } from '../../bridge/json64'
import { merge3, sameJson } from './merge'

type Obj = Record<string, unknown>

const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T

/** The upstream record without `enabled`, which belongs to the DNS view's own switch. */
export function withoutEnabled(u: unknown): Obj | null {
  if (!u || typeof u !== 'object' || Array.isArray(u)) return null
  const rest = clone(u as Obj)
  delete rest.enabled
  return rest
}

export type UpstreamSaveResult = { ok: true; saved: Obj; message: string } | { ok: false; message: string; conflictBase?: Obj }

export interface UpstreamSaveDeps {
  available(): boolean
  /** Saves the main draft; false when something is left unsaved. */
  flushMain(): Promise<boolean>
  document(): { revision: U64; settings: Obj } | null
  /** Reads the document again and merges it into the main draft. */
  reload(): Promise<void>
  saveConfig(revision: U64, settings: Obj): Promise<ConfigResult>
  running(): boolean
  committed(result: ConfigResult): void
}

const attempts = 3

/** Writes `edit` over the current document's upstream, merged against `base`. */
export async function saveUpstream(deps: UpstreamSaveDeps, base: Obj, edit: Obj): Promise<UpstreamSaveResult> {
  if (!deps.available() || !(await deps.flushMain()))
    return { ok: false, message: '父页面设置尚未保存或后端不可用，当前草稿已保留。' }
  for (let i = 0; i < attempts; i++) {
    const doc = deps.document()
    const dns = doc?.settings.dns as Obj | undefined
    const current = withoutEnabled(dns?.upstream)
    if (!doc || !dns || !current) return { ok: false, message: '当前后端不支持上游 DNS，请更新后端。' }
    const m = merge3(base, edit, current)
    if (m.conflicts.length)
      return {
        ok: false,
        message: `上游字段发生冲突（${m.conflicts.join('、')}），输入已保留。可载入已保存配置，或核对后再次保存。`,
        conflictBase: current,
      }
    const settings = clone(doc.settings)
    ;(settings.dns as Obj).upstream = { ...(m.value as Obj), enabled: (dns.upstream as Obj).enabled }
    const r = await deps.saveConfig(doc.revision, settings)
    if (r?.ok && r.config) {
      deps.committed(r)
      const saved = withoutEnabled((r.config.settings.dns as Obj | undefined)?.upstream) ?? (m.value as Obj)
      const message = deps.running() ? '设置已保存，重载服务后生效' : '设置已保存，启动 DNS 重定向后生效'
      return { ok: true, saved, message }
    }
    if (!r?.conflict) return { ok: false, message: r?.message || '保存失败，当前输入已保留。' }
    await deps.reload()
  }
  return { ok: false, message: '配置持续被其他操作修改，请稍后重试。当前输入已保留。' }
}

const whole = (v: unknown, lo: number, hi: number) => typeof v === 'number' && Number.isInteger(v) && v >= lo && v <= hi

/** The checks the daemon would otherwise refuse; '' when the draft may be sent. */
export function validateUpstream(u: Obj): string {
  if ('timeoutSeconds' in u && !whole(u.timeoutSeconds, 1, 60)) return '查询超时必须在 1 到 60 秒之间'
  const cache = (u.cache ?? {}) as Obj
  const size = cache.sizeBytes ?? 0
  if (!whole(size, 0, 4294967295)) return 'DNS 缓存大小必须在 0 到 4294967295 字节之间'
  if (Number(size) > 0 && 'ttlMin' in cache && 'ttlMax' in cache) {
    if (!whole(cache.ttlMin, 0, 4294967295) || !whole(cache.ttlMax, 0, 4294967295)) return 'DNS 缓存 TTL 必须是非负整数'
    if (Number(cache.ttlMax) < Number(cache.ttlMin)) return 'DNS 缓存最大 TTL 不能小于最小 TTL'
  }
  return ''
}

export interface UpstreamDraftDeps {
  save(base: Obj, edit: Obj): Promise<UpstreamSaveResult>
  available(): boolean
  setTimer?: (f: () => void, ms: number) => unknown
  clearTimer?: (t: unknown) => void
}

export function createUpstreamDraft(deps: UpstreamDraftDeps) {
  const setTimer = deps.setTimer ?? ((f: () => void, ms: number) => setTimeout(f, ms))
  const clearTimer = deps.clearTimer ?? ((t: unknown) => clearTimeout(t as ReturnType<typeof setTimeout>))
  const state = reactive({
    saved: null as Obj | null,
    draft: null as Obj | null,
    saving: false,
    failed: false,
    // A conflict stops automatic saving until the user retries or reloads.
    held: false,
    message: '',
  })
  let timer: unknown = null
  let running: Promise<void> | null = null

  const dirty = () => !!state.draft && !!state.saved && !sameJson(state.draft, state.saved)

  function cancelTimer(): void {
    if (timer !== null) clearTimer(timer)
    timer = null
  }
  function schedule(ms: number): void {
    cancelTimer()
    timer = setTimer(() => {
      timer = null
      void save()
    }, ms)
  }

  async function loop(): Promise<void> {
    while (dirty() && !state.held && deps.available()) {
      const invalid = validateUpstream(state.draft!)
      if (invalid) {
        state.message = invalid
        return
      }
      const base = clone(state.saved!)
      const sent = clone(state.draft!)
      state.saving = true
      state.message = '正在自动保存…'
      let r: UpstreamSaveResult
      try {
        r = await deps.save(base, sent)
      } catch {
        state.failed = true
        state.message = '自动保存失败，当前输入已保留。'
        return
      } finally {
        state.saving = false
      }
      state.message = r.message
      if (!r.ok) {
        state.failed = true
        if (r.conflictBase) {
          state.saved = clone(r.conflictBase)
          state.held = true
        }
        return
      }
      state.failed = false
      // Edits typed while the save ran stay; fields the daemon changed come in.
      state.draft = merge3(sent, clone(state.draft!), r.saved).value as Obj
      state.saved = clone(r.saved)
    }
  }

  function save(): Promise<void> {
    cancelTimer()
    if (!running) running = loop().finally(() => (running = null))
    return running
  }

  return {
    state,
    dirty,
    /** The document was read: an untouched draft follows it, a pending one is kept. */
    loaded(upstream: unknown): void {
      const next = withoutEnabled(upstream)
      if (!next) {
        state.saved = state.draft = null
        return
      }
      if (!dirty()) {
        state.saved = next
        state.draft = clone(next)
      }
    },
    edit(next: Obj, typed: boolean): void {
      if (!state.draft) return
      state.draft = clone(next)
      if (!dirty()) {
        cancelTimer()
        state.failed = false
        state.message = ''
        return
      }
      if (state.held) return
      const invalid = validateUpstream(state.draft)
      if (invalid) {
        cancelTimer()
        state.message = invalid
        return
      }
      if (!deps.available()) {
        cancelTimer()
        state.message = '后端不可用，输入已保留，连接恢复后自动保存。'
        return
      }
      state.message = '等待自动保存…'
      schedule(typed ? 500 : 0)
    },
    /** "重试保存": saves again, also after a conflict. */
    retry(): Promise<void> {
      state.held = false
      state.failed = false
      return save()
    },
    /** "载入已保存配置": drops the draft. */
    discard(): void {
      cancelTimer()
      if (state.saved) state.draft = clone(state.saved)
      state.held = false
      state.failed = false
      state.message = ''
    },
    availabilityChanged(): void {
      if (dirty() && deps.available() && !state.held) schedule(0)
    },
    /** Saves a pending edit now; true when nothing is left unsaved. */
    async flush(): Promise<boolean> {
      if (dirty() && !state.held) await save()
      if (running) await running
      return !dirty()
    },
    label(): string {
      if (state.saving) return '保存中…'
      if (state.failed) return '保存失败'
      if (dirty()) return deps.available() ? '待保存' : '离线 · 待保存'
      return '已保存'
    },
    dispose(): void {
      cancelTimer()
    },
  }
}

export type UpstreamDraft = ReturnType<typeof createUpstreamDraft>
