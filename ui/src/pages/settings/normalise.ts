// The draft form of a settings document: a deep copy with the defaults the controls
// expect filled in. Drafts are compared in this form, so filling a default is not an edit.
import { sameJson } from './merge'
import { providers, providerRecord } from './validate'

type Obj = Record<string, unknown>

export const defaultUpstreamDomain = 'cdn.example-edge.net'

const obj = (v: unknown): Obj | null => (typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Obj) : null)

function fill(o: Obj, key: string, value: unknown): void {
  if (o[key] === undefined || o[key] === null) o[key] = value
}

export function normaliseSettings(settings: Obj, arch = ''): Obj {
  const s = JSON.parse(JSON.stringify(settings ?? {})) as Obj
  const dns = obj(s.dns)
  if (dns) fill(dns, 'windowsDriver', arch === 'arm64' ? 'wfp' : 'windivert')
  const rules = obj(s.rules) ?? (s.rules = {} as Obj)
  const r = rules as Obj
  if (!Array.isArray(r.enabled)) r.enabled = []
  if (!Array.isArray(r.quicEnabled)) r.quicEnabled = []
  fill(r, 'autoUpdate', false)
  const ech = obj(s.ech)
  if (ech) {
    fill(ech, 'targetSources', [])
    fill(ech, 'targetDnsTTLSeconds', 60)
    fill(ech, 'forceCloudflareOptimalIP', false)
    fill(ech, 'enableQUICFingerprint', false)
  }
  const cdn = obj(s.cdn)
  if (cdn) {
    fill(cdn, 'upstreamDomain', defaultUpstreamDomain)
    fill(cdn, 'rateLimitMbps', 1)
    fill(cdn, 'lastBenchmarkAt', 0)
    for (const { key } of providers) {
      const p = providerRecord(cdn, key)
      if (!p) continue
      // Keys the daemon keeps for every provider stay; only Cloudflare's QUIC switch is filled.
      if (key === 'cloudflare') fill(p, 'forceQUIC', false)
      fill(p, 'startupBenchmarkEnabled', true)
      fill(p, 'startupBenchmarkCache', true)
    }
  }
  const twitch = obj(s.twitch)
  if (twitch) fill(twitch, 'enabled', false)
  const support = obj(s.support)
  if (support) {
    fill(support, 'enabled', true)
    if (support.timeUnit !== 'day') support.timeUnit = 'week'
    fill(support, 'lastOpenedAt', 0)
  }
  return s
}

// Changes to these are applied by the running service without a reload.
const livePaths = [
  'cdn',
  'ech.targetSources',
  'ech.targetDnsTTLSeconds',
  'ech.enableQUIC',
  'ech.forceCloudflareOptimalIP',
  'engine.startOnDaemonLaunch',
  'engine.startServiceOnAppLaunch',
  'rules.autoUpdate',
  'support.lastOpenedAt',
  'logs',
]

/** Dotted paths of the leaves (or whole arrays) that differ between a and b. */
export function changedPaths(a: unknown, b: unknown, path = ''): string[] {
  if (sameJson(a, b)) return []
  const oa = obj(a)
  const ob = obj(b)
  if (!oa || !ob) return [path]
  const keys = new Set([...Object.keys(oa), ...Object.keys(ob)])
  return [...keys].flatMap((k) => changedPaths(oa[k], ob[k], path ? `${path}.${k}` : k))
}

export function appliedLive(path: string): boolean {
  return livePaths.some((p) => path === p || path.startsWith(`${p}.`))
}

export function needsReload(base: Obj, draft: Obj, engineRunning: boolean, statusSaysReload: boolean): boolean {
  if (!engineRunning) return false
  return statusSaysReload || changedPaths(base, draft).some((p) => !appliedLive(p))
}
