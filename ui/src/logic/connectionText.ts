// Texts of a session row on the connections page.
import type { U64 } from '../bridge/json64'
import type { ForwardConnection } from '../bridge/records'
import { scaledBytes } from './byteUnits'
import { ownEntry } from './ownKey'
import { ruleIconAddress } from './ruleIcon'

const targetLabels: Record<string, string> = {
  caddy: 'Caddy', direct: '直连', cdn: 'CDN', ech_tcp: 'ECH · TCP', ech_quic: 'ECH · QUIC',
}
const kindLabels: Record<string, string> = {
  http: 'HTTP', connect: 'CONNECT', https: 'HTTPS/TCP', 'ech-http': 'ECH HTTP', 'ech-websocket': 'ECH WebSocket',
}

export function targetLabel(t: string): string {
  return ownEntry(targetLabels, t) ?? '未知目标'
}

export function kindLabel(k: string): string {
  return ownEntry(kindLabels, k) ?? '未知协议'
}

const streamStateLabels: Record<string, string> = { live: '实时', connecting: '连接中', reconnecting: '重连中', offline: '离线' }

export function connectionStateLabel(state: string): string {
  return ownEntry(streamStateLabels, state) ?? state
}

function rulesOf(s: ForwardConnection) {
  return Array.isArray(s.matchedRules) ? s.matchedRules.filter((r) => r && typeof r === 'object') : []
}

export function protocolText(s: ForwardConnection, quicRules: Record<string, boolean>): string {
  const base = kindLabel(s.kind)
  const quic = s.kind === 'https' && s.target === 'caddy' && rulesOf(s).some((r) => ownEntry(quicRules, r.id) === true)
  return quic ? `${base}/QUIC` : base
}

/** Bytes by powers of 1024; one decimal below 100 except for plain bytes. */
export function byteText(v: U64 | undefined, units: readonly string[] = ['B', 'KiB', 'MiB', 'GiB', 'TiB']): string {
  return scaledBytes(typeof v === 'bigint' ? Number(v) : typeof v === 'number' ? v : 0, units)
}

export function rulesText(s: ForwardConnection): string {
  const rules = rulesOf(s)
  if (rules.length === 0) return '未匹配'
  const first = rules[0].title || rules[0].id
  const more = (typeof s.matchedRuleCount === 'number' ? s.matchedRuleCount : rules.length) - 1
  return more > 0 ? `${first} +${more}` : first
}

export function rulesTooltip(s: ForwardConnection): string {
  return rulesOf(s)
    .map((r) => r.title || r.id)
    .join('\n')
}

export function firstRuleIcon(s: ForwardConnection, icons: Record<string, string>): string {
  for (const r of rulesOf(s)) {
    const icon = ruleIconAddress(ownEntry(icons, r.id))
    if (icon) return icon
  }
  return ''
}

/** h:mm:ss from an hour on, else m:ss. */
export function durationText(s: ForwardConnection, now: number): string {
  const start = Date.parse(s.startedAt)
  if (!Number.isFinite(start)) return '—'
  const endMs = s.endedAt ? Date.parse(s.endedAt) : NaN
  const end = Number.isFinite(endMs) ? endMs : now
  const total = Math.max(0, Math.floor((end - start) / 1000))
  const h = Math.floor(total / 3600)
  const m = Math.floor((total % 3600) / 60)
  const sec = String(total % 60).padStart(2, '0')
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`
}
