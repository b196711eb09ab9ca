// The rule catalog's derived rules: groups, exclusive keys, selection, search and texts.
// Everything here is pure, so the page and its tests share one copy.

export interface CatalogRule {
  id: string
  title?: string
  group?: string
  key?: string
  iconData?: string
  tips?: string
  warning?: string
  domains?: string[] | null
  supported?: boolean
  disabledReason?: string
  requiresECH?: boolean
  supportsQUIC?: boolean
  cdnProviders?: string[] | null
}

export const otherGroup = '其他服务'

export const isSupported = (r: CatalogRule): boolean => r.supported !== false
export const ruleKey = (r: CatalogRule): string => (typeof r.key === 'string' ? r.key.trim().toLowerCase() : '')
export const ruleTitle = (r: CatalogRule): string => r.title || r.id
export const isQuicCapable = (r: CatalogRule): boolean => isSupported(r) && !!r.supportsQUIC && !r.requiresECH
export const domainsOf = (r: CatalogRule): string[] =>
  Array.isArray(r.domains) ? r.domains.filter((d): d is string => typeof d === 'string') : []

/** Rules the page can show: objects with a string identifier, each identifier once. */
export function cleanRules(list: unknown): CatalogRule[] {
  if (!Array.isArray(list)) return []
  const seen = new Set<string>()
  const out: CatalogRule[] = []
  for (const r of list) {
    if (!r || typeof r !== 'object' || typeof (r as CatalogRule).id !== 'string') continue
    const rule = r as CatalogRule
    if (seen.has(rule.id)) continue
    seen.add(rule.id)
    out.push(rule)
  }
  return out
}

export function groupName(r: CatalogRule): string {
  const g = typeof r.group === 'string' ? r.group.trim() : ''
  return g || otherGroup
}

export interface RuleBlock {
  /** The shared exclusive key, '' for a rule of its own. */
  key: string
  rules: CatalogRule[]
}

export interface RuleGroup {
  name: string
  rules: CatalogRule[]
  blocks: RuleBlock[]
}

/** Groups in order of first appearance, "其他服务" last; neighbours sharing a key form one block. */
export function groupRules(rules: readonly CatalogRule[]): RuleGroup[] {
  const byName = new Map<string, CatalogRule[]>()
  for (const r of rules) {
    const name = groupName(r)
    const list = byName.get(name)
    if (list) list.push(r)
    else byName.set(name, [r])
  }
  const names = [...byName.keys()].filter((n) => n !== otherGroup)
  if (byName.has(otherGroup)) names.push(otherGroup)
  return names.map((name) => {
    const list = byName.get(name) as CatalogRule[]
    const blocks: RuleBlock[] = []
    for (const r of list) {
      const key = ruleKey(r)
      const last = blocks[blocks.length - 1]
      if (key && last && last.key === key) last.rules.push(r)
      else blocks.push({ key, rules: [r] })
    }
    return { name, rules: list, blocks }
  })
}

/**
 * Walking the choices from the last to the first, keeps each supported rule once and a keyed
 * rule only when no later choice took its key; the kept identifiers stay in chosen order.
 */
export function normaliseSelection(chosen: readonly string[], rules: readonly CatalogRule[]): string[] {
  const byId = new Map(rules.map((r) => [r.id, r]))
  const kept = new Set<string>()
  const keys = new Set<string>()
  for (let i = chosen.length - 1; i >= 0; i--) {
    const r = byId.get(chosen[i])
    if (!r || !isSupported(r) || kept.has(r.id)) continue
    const key = ruleKey(r)
    if (key && keys.has(key)) continue
    kept.add(r.id)
    if (key) keys.add(key)
  }
  const out: string[] = []
  for (const id of chosen) {
    if (kept.has(id)) {
      out.push(id)
      kept.delete(id)
    }
  }
  return out
}

/** QUIC-capable identifiers, once each, in the given order. */
export function normaliseQuic(chosen: readonly string[], rules: readonly CatalogRule[]): string[] {
  const capable = new Set(rules.filter(isQuicCapable).map((r) => r.id))
  return [...new Set(chosen)].filter((id) => capable.has(id))
}

export function sameSet(a: readonly string[], b: readonly string[]): boolean {
  const sa = new Set(a)
  const sb = new Set(b)
  return sa.size === sb.size && [...sa].every((x) => sb.has(x))
}

/** Units a group box covers: one per key, one per unkeyed rule; supported rules only. */
function units(rules: readonly CatalogRule[]): CatalogRule[][] {
  const byKey = new Map<string, CatalogRule[]>()
  const out: CatalogRule[][] = []
  for (const r of rules) {
    if (!isSupported(r)) continue
    const key = ruleKey(r)
    if (!key) {
      out.push([r])
      continue
    }
    const list = byKey.get(key)
    if (list) list.push(r)
    else {
      const fresh = [r]
      byKey.set(key, fresh)
      out.push(fresh)
    }
  }
  return out
}

export type BoxState = 'checked' | 'mixed' | 'clear'

/** Checked when every unit has a chosen rule, mixed when some have. */
export function boxState(rules: readonly CatalogRule[], selected: readonly string[]): BoxState {
  const chosen = new Set(selected)
  const all = units(rules)
  const covered = all.filter((u) => u.some((r) => chosen.has(r.id))).length
  if (all.length > 0 && covered === all.length) return 'checked'
  return covered > 0 ? 'mixed' : 'clear'
}

/**
 * A click on a group (or the "全选") box: clear them all when checked, else choose the first rule
 * of every unit, in place of another rule of the same key chosen before.
 */
export function toggleBox(rules: readonly CatalogRule[], selected: readonly string[]): string[] {
  const ids = new Set(rules.map((r) => r.id))
  if (boxState(rules, selected) === 'checked') return selected.filter((id) => !ids.has(id))
  const all = units(rules)
  const firsts = all.map((u) => u[0].id)
  const displaced = new Set(all.flatMap((u) => u.slice(1).map((r) => r.id)))
  const kept = selected.filter((id) => !displaced.has(id))
  const have = new Set(kept)
  return [...kept, ...firsts.filter((id) => !have.has(id))]
}

/** Every white-space separated word must occur in the identifier, title, group, tips or a domain. */
export function matchesSearch(r: CatalogRule, query: string): boolean {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean)
  if (words.length === 0) return true
  const hay = [r.id, r.title ?? '', r.group ?? '', r.tips ?? '', ...domainsOf(r)].join('\n').toLowerCase()
  return words.every((w) => hay.includes(w))
}

/** The rule set's publication time (Unix seconds as text) in local 24-hour time, '' when unreadable. */
export function versionText(version: unknown): string {
  const s = typeof version === 'string' ? version.trim() : typeof version === 'number' ? String(version) : ''
  if (!/^\d{1,12}$/.test(s)) return ''
  const d = new Date(Number(s) * 1000)
  if (Number.isNaN(d.getTime())) return ''
  const p = (n: number) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`
}

export const footerText = (version: unknown): string => {
  const t = versionText(version)
  return t ? `规则更新 ${t}` : '更新时间未知'
}

export function activateConfirmText(version: unknown): string {
  return `将应用规则 ${versionText(version) || '未知版本'}（本地时间）。如果服务正在运行，后端会执行一次受控重载，失败时自动恢复原规则。`
}

export function rollbackConfirmText(version: unknown, autoUpdate: boolean): string {
  return (
    `将回滚到规则 ${versionText(version) || '未知版本'}（本地时间）。运行中的服务会执行受控重载。` +
    (autoUpdate ? '回滚完成后会立即重新检查规则更新；最新候选将在下次启动或重载服务时应用。' : '')
  )
}

export function catalogMessage(s: { saving: boolean; message: string; dirty: boolean }): string {
  if (s.saving) return '正在保存规则…'
  if (s.message) return s.message
  return s.dirty ? '正在等待保存' : '服务列表已更新'
}

export const wildcardBadge = '包含泛域名,部分访问需要DNS重定向模式 / 系统代理模式'
export const echBadge = '使用ECH,该功能可能不稳定/随时不可用'

export function badges(r: CatalogRule): string[] {
  const out: string[] = []
  if (r.warning) out.push(r.warning)
  if (domainsOf(r).some((d) => d.includes('*'))) out.push(wildcardBadge)
  if (r.requiresECH) out.push(echBadge)
  return out
}

export function rowTooltip(r: CatalogRule, quicOn: boolean): string {
  const parts = [r.tips || ruleTitle(r)]
  if (!isSupported(r) && r.disabledReason) parts.push(r.disabledReason)
  if (r.requiresECH) parts.push('需要 ECH', `ECH QUIC ${quicOn ? '已开启' : '已关闭'}`)
  else if (isQuicCapable(r)) parts.push(quicOn ? 'QUIC 已开启' : '可选 QUIC')
  parts.push(`${domainsOf(r).length} 个域名`)
  return parts.join(' · ')
}
