// Checks a settings draft before it is sent; the first failing rule's message is shown
// and nothing is saved until the next edit. Sections the document lacks are not checked.

type Obj = Record<string, unknown>

export const providers = [
  { key: 'akamai', label: 'Akamai' },
  { key: 'cloudfront', label: 'CloudFront' },
  { key: 'cloudflare', label: 'Cloudflare' },
  { key: 'fastly', label: 'Fastly' },
] as const

const obj = (v: unknown): Obj | null => (typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Obj) : null)

function intIn(v: unknown, lo: number, hi: number): boolean {
  return typeof v === 'number' && Number.isInteger(v) && v >= lo && v <= hi
}

export function isIPv4(s: string): boolean {
  const parts = s.split('.')
  return parts.length === 4 && parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255)
}

export function isIPv6(s: string): boolean {
  if (!/^[0-9a-fA-F:.]+$/.test(s) || s.length > 45) return false
  const double = s.split('::')
  if (double.length > 2) return false
  const groups = (part: string) => (part === '' ? [] : part.split(':'))
  let head = groups(double[0])
  let tail = double.length === 2 ? groups(double[1]) : []
  let units = 0
  const all = [...head, ...tail]
  const last = all[all.length - 1]
  if (last !== undefined && last.includes('.')) {
    if (!isIPv4(last)) return false
    units += 2
    if (tail.length) tail = tail.slice(0, -1)
    else head = head.slice(0, -1)
  }
  for (const g of [...head, ...tail]) if (!/^[0-9a-fA-F]{1,4}$/.test(g)) return false
  units += head.length + tail.length
  return double.length === 2 ? units <= 7 : units === 8
}

export function isHostName(s: string): boolean {
  if (s.length === 0 || s.length > 253) return false
  const labels = s.split('.')
  if (!labels.every((l) => /^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/.test(l))) return false
  return labels.length === 1 || /^[A-Za-z]{2,}$/.test(labels[labels.length - 1])
}

const httpsLine = (v: unknown) => typeof v === 'string' && /^https:\/\/\S+$/.test(v)
const listEntry = (e: unknown) => typeof e === 'string' && e !== '' && !/[\s,]/.test(e)
const hhmm = (v: unknown) => typeof v === 'string' && /^([01]\d|2[0-3]):[0-5]\d$/.test(v)

type Rule = [field: string, ok: (b: Obj) => boolean, label: string]

const benchmarkRules: Rule[] = [
  ['mode', (b) => b.mode === 'latency' || b.mode === 'random_percentile', '候选选择方式'],
  [
    'randomPercentStart',
    (b) =>
      intIn(b.randomPercentStart, 0, 100) &&
      intIn(b.randomPercentEnd, 0, 100) &&
      (b.randomPercentStart as number) < (b.randomPercentEnd as number),
    '随机百分比区间',
  ],
  ['candidateLimit', (b) => intIn(b.candidateLimit, 0, 256), '参与后续检测数量'],
  ['benchmarkBatchSize', (b) => intIn(b.benchmarkBatchSize, 1, 64), '单批测速上限'],
  ['speedConcurrency', (b) => intIn(b.speedConcurrency, 1, 8), '下载并发数'],
  ['minThroughputMbps', (b) => intIn(b.minThroughputMbps, 0, 100000), '最低速率'],
  ['resultLimit', (b) => intIn(b.resultLimit, 1, 8), '保留 IP 数量'],
  [
    'candidateLimit',
    (b) => b.candidateLimit === 0 || (b.candidateLimit as number) >= (b.resultLimit as number),
    '参与后续检测数量不能小于保留 IP 数量',
  ],
]

const automationRules: [string, number, number, string][] = [
  ['healthIntervalMinutes', 5, 10080, '健康检查间隔'],
  ['fullIntervalHours', 1, 8760, '完整优选间隔'],
  ['certificateMinDays', 0, 3650, '证书有效期'],
  ['connectTimeoutSeconds', 1, 60, '连接超时'],
  ['maxLatencyMillis', 0, 60000, '最大延迟'],
  ['minHealthyIPs', 1, 8, '最低健康 IP 数量'],
  ['failureThreshold', 1, 20, '连续失败次数'],
  ['rateLimitMbps', 1, 100000, '测速总限速'],
  ['sampleDurationSeconds', 1, 30, '下载取样时长'],
  ['latencyConcurrency', 1, 64, '延迟并发数'],
  ['speedConcurrency', 1, 8, '定时下载并发数'],
  ['minImprovementPercent', 0, 1000, '最低速率改善幅度'],
  ['retryIntervalMinutes', 5, 10080, '失败重试间隔'],
]

/** The provider record, whether the document nests providers or not. */
export function providerRecord(cdn: Obj, key: string): Obj | null {
  return obj(obj(cdn.providers)?.[key]) ?? obj(cdn[key])
}

/** The first per-provider rule the record breaks, as "<provider> <field>无效"; '' when none. */
export function providerMessage(key: string, label: string, p: Obj): string {
  const bad = (field: string) => `${label} ${field}无效`
  const b = obj(p.benchmark)
  if (b) {
    for (const [, ok, field] of benchmarkRules) if (!ok(b)) return bad(field)
    if (key === 'cloudflare' && b.quicDownloadURL && !httpsLine(b.quicDownloadURL)) return bad('QUIC 测速 URL')
    const hasList = Array.isArray(b.ipList) && b.ipList.length > 0
    if (key !== 'fastly' && (hasList || b.downloadURL)) {
      const list = Array.isArray(b.ipList) ? b.ipList : []
      if (list.length < 1 || list.length > 4096 || !list.every(listEntry)) return bad('IP 列表')
      if (!httpsLine(b.downloadURL)) return bad('测速 URL')
    }
  }
  const a = obj(p.automation)
  if (a) {
    for (const [f, lo, hi, field] of automationRules) {
      if (f === 'certificateMinDays' && !(hhmm(a.windowStart) && hhmm(a.windowEnd))) return bad('运行时段')
      if (!intIn(a[f], lo, hi)) return bad(field)
    }
  }
  return ''
}

export interface Platform {
  os: string
  arch: string
}

/** The message of the first rule the settings break, or '' when they may be saved. */
export function validateSettings(settings: Obj, platform: Platform): string {
  const network = obj(settings.network)
  if (network && 'listenIP' in network) {
    const ip = typeof network.listenIP === 'string' ? network.listenIP.trim() : ''
    if (!isIPv4(ip) && !isIPv6(ip)) return '监听地址必须是有效的 IPv4 或 IPv6 地址'
  }
  const engine = obj(settings.engine)
  if (engine && ('httpPort' in engine || 'httpsPort' in engine)) {
    if (!intIn(engine.httpPort, 1, 65535) || !intIn(engine.httpsPort, 1, 65535))
      return 'HTTP/HTTPS 端口必须在 1 到 65535 之间'
    if (engine.httpPort === engine.httpsPort) return 'HTTP 与 HTTPS 端口不能相同'
  }
  const hosts = obj(settings.hosts)
  if (hosts && 'backupRetention' in hosts && !intIn(hosts.backupRetention, 1, 100))
    return 'hosts 备份保留数量必须在 1 到 100 之间'
  const dns = obj(settings.dns)
  if (dns) {
    if ('ttl' in dns && !intIn(dns.ttl, 30, 86400)) return 'DNS 响应 TTL 必须在 30 到 86400 秒之间'
    if ('windowsDriver' in dns) {
      if (dns.windowsDriver !== 'wfp' && dns.windowsDriver !== 'windivert')
        return 'Windows DNS 驱动必须是 NetFilterSDK 或 WinDivert'
      if (platform.os === 'windows' && platform.arch === 'arm64' && dns.windowsDriver !== 'wfp')
        return 'Windows ARM64 只能使用 NetFilterSDK DNS 驱动'
    }
    if ('upstreams' in dns) {
      const n = Array.isArray(dns.upstreams) ? dns.upstreams.length : 0
      if (n < 1 || n > 4) return 'DNS 必须配置 1 到 4 个上游'
    }
  }
  const proxy = obj(settings.proxy)
  if (proxy && proxy.autoModify === true && proxy.mode === 'off') return '自动修改系统代理时代理模式不能为关闭'
  const cdn = obj(settings.cdn)
  if (cdn) {
    if ('rateLimitMbps' in cdn && !intIn(cdn.rateLimitMbps, 1, 100000))
      return '手动与启动测速总限速必须在 1 到 100000 Mbps 之间'
    for (const { key, label } of providers) {
      const p = providerRecord(cdn, key)
      const m = p ? providerMessage(key, label, p) : ''
      if (m) return m
    }
  }
  const ech = obj(settings.ech)
  if (ech) {
    const t = ech.targetSources
    if (!Array.isArray(t) || t.length < 1 || t.length > 8 || !t.every(listEntry))
      return 'ECH 上游目标服务器必须是 1～8 个不含空白的 IP 或域名'
    if (!intIn(ech.targetDnsTTLSeconds, 1, 86400)) return '上游目标 DNS 缓存时间必须在 1 到 86400 秒之间'
  }
  if (cdn && 'upstreamDomain' in cdn) {
    const d = typeof cdn.upstreamDomain === 'string' ? cdn.upstreamDomain.trim() : null
    if (d === null || (d !== '' && !isHostName(d))) return 'CDN 上游域名无效'
  }
  const support = obj(settings.support)
  if (support && support.timeUnit !== undefined && support.timeUnit !== 'week' && support.timeUnit !== 'day')
    return '支持开发者周期必须是 week 或 day'
  return ''
}
