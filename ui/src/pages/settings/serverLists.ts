// The upstream DNS server lists are edited as text, one address per line. The text is
// bounded before it is parsed, and the common-server picker compares addresses in one
// normal form so that "1.1.1.1" and "udp://1.1.1.1:53" count as the same server.
import { isIPv4, isIPv6 } from './validate'

export type ServerList = 'servers' | 'fallbackServers' | 'bootstrapServers'

export const serverLists: Record<ServerList, { label: string; limit: number; hint: string; mayBeEmpty: boolean }> = {
  servers: { label: '上游 DNS 服务器', limit: 16, hint: '每行一个地址，最多 16 个', mayBeEmpty: false },
  fallbackServers: { label: '后备 DNS 服务器', limit: 8, hint: '每行一个地址，最多 8 个，可留空', mayBeEmpty: true },
  bootstrapServers: { label: 'Bootstrap DNS 服务器', limit: 8, hint: '每行一个 IP 或 IP:端口，最多 8 个', mayBeEmpty: true },
}

export const maxLines = 128
export const maxBytes = 16 * 1024

const byteLength = (s: string) => new TextEncoder().encode(s).length

export function withinTextLimits(text: string): boolean {
  return byteLength(text) <= maxBytes && text.split('\n').length <= maxLines
}

/** The addresses of a list text: blank lines and whole-line "#" comments are left out. */
export function serverEntries(text: string): string[] {
  return text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '' && !l.startsWith('#'))
}

function plainAddress(s: string): boolean {
  if (isIPv4(s) || isIPv6(s)) return true
  const v6 = /^\[([^\]]+)\]:(\d{1,5})$/.exec(s)
  if (v6) return isIPv6(v6[1]) && Number(v6[2]) <= 65535
  const v4 = /^([^:]+):(\d{1,5})$/.exec(s)
  return !!v4 && isIPv4(v4[1]) && Number(v4[2]) <= 65535
}

/** Checks a list text; returns the addresses or the message to show. */
export function checkServerText(list: ServerList, text: string): { entries: string[] } | { error: string } {
  if (!withinTextLimits(text)) return { error: `${serverLists[list].label}最多 ${maxLines} 行 / 16 KB` }
  const entries = serverEntries(text)
  const { limit, label, mayBeEmpty } = serverLists[list]
  if (entries.length > limit) return { error: `${label}最多 ${limit} 个` }
  if (!mayBeEmpty && entries.length === 0) return { error: `${label}至少需要一个地址` }
  if (list === 'bootstrapServers') {
    const bad = entries.findIndex((e) => !plainAddress(e))
    if (bad >= 0) return { error: `Bootstrap DNS 服务器第 ${bad + 1} 个地址只能是 IP 或 IP:端口` }
  }
  return { entries }
}

const defaultPorts: Record<string, string> = { udp: '53', tcp: '53', tls: '853', quic: '853', https: '443', h3: '443' }

/** scheme://host:port, plus the path for HTTPS and HTTP/3; host names in lower case. */
export function normaliseServer(address: string): string {
  let s = address.trim()
  let scheme = 'udp'
  const sep = s.indexOf('://')
  if (sep >= 0) {
    scheme = s.slice(0, sep).toLowerCase()
    s = s.slice(sep + 3)
  }
  const slash = s.indexOf('/')
  const path = slash >= 0 && (scheme === 'https' || scheme === 'h3') ? s.slice(slash) : ''
  let hostPort = slash >= 0 ? s.slice(0, slash) : s
  let port = defaultPorts[scheme] ?? ''
  if (isIPv6(hostPort)) hostPort = `[${hostPort}]`
  else {
    const m = /^(\[[^\]]+\]|[^:]+):(\d+)$/.exec(hostPort)
    if (m) {
      hostPort = m[1]
      port = String(Number(m[2]))
    }
  }
  return `${scheme}://${hostPort.toLowerCase()}:${port}${path}`
}

export interface CommonProvider {
  name: string
  plain: string[]
  encrypted: string[]
}

export const commonProviders: CommonProvider[] = [
  {
    name: '阿里云公共 DNS',
    plain: ['223.5.5.5', '223.6.6.6'],
    encrypted: ['tls://dns.alidns.com', 'https://dns.alidns.com/dns-query', 'h3://dns.alidns.com/dns-query'],
  },
  { name: '腾讯 DNSPod', plain: ['119.29.29.29', '119.28.28.28'], encrypted: [] },
  {
    name: 'Cloudflare',
    plain: ['1.1.1.1', '1.0.0.1'],
    encrypted: ['tls://1.1.1.1', 'https://cloudflare-dns.com/dns-query', 'h3://cloudflare-dns.com/dns-query'],
  },
  { name: 'Quad9', plain: ['9.9.9.9', '149.112.112.112'], encrypted: [] },
]

/** The picker's offer for one list: the bootstrap list takes plain addresses only. */
export function pickerOffer(list: ServerList): { name: string; addresses: string[] }[] {
  return commonProviders.map((p) => ({
    name: p.name,
    addresses: list === 'bootstrapServers' ? [...p.plain] : [...p.plain, ...p.encrypted],
  }))
}

export function alreadyListed(text: string): Set<string> {
  return new Set(serverEntries(text).map(normaliseServer))
}

/** Appends the picked addresses that are not listed yet, or says why it cannot. */
export function addServers(list: ServerList, text: string, picked: string[]): { text: string } | { error: string } {
  const have = alreadyListed(text)
  const fresh = picked.filter((a, i) => !have.has(normaliseServer(a)) && picked.indexOf(a) === i)
  const limit = serverLists[list].limit
  if (serverEntries(text).length + fresh.length > limit)
    return { error: `加入后超过 ${limit} 个服务器，请减少勾选或先删除现有地址。` }
  if (fresh.length === 0) return { text }
  const base = text.replace(/\n+$/, '')
  const next = (base === '' ? '' : `${base}\n`) + fresh.join('\n')
  if (!withinTextLimits(next)) return { error: '加入后超过 128 行 / 16 KB，请先精简现有内容。' }
  return { text: next }
}
