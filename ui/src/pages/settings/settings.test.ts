import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import type { ConfigResult } from '../../bridge/records'
import { createAutoSave } from './autosave'
import { merge3 } from './merge'
import { needsReload, normaliseSettings } from './normalise'
import { isIPv6, validateSettings } from './validate'

type Obj = Record<string, unknown>
const linux = { os: 'linux', arch: 'amd64' }

function provider(over: Obj = {}, auto: Obj = {}): Obj {
  return {
    enabled: true,
    benchmark: {
      mode: 'latency', randomPercentStart: 0, randomPercentEnd: 20, ipList: ['1.2.3.0/24'],
      downloadURL: 'https://x.example/f', candidateLimit: 16, benchmarkBatchSize: 8, speedConcurrency: 2,
      minThroughputMbps: 5, resultLimit: 4, ...over,
    },
    automation: {
      healthIntervalMinutes: 30, fullIntervalHours: 24, windowStart: '02:00', windowEnd: '06:00',
      certificateMinDays: 7, connectTimeoutSeconds: 5, maxLatencyMillis: 300, minHealthyIPs: 2, failureThreshold: 3,
      rateLimitMbps: 50, sampleDurationSeconds: 8, latencyConcurrency: 32, speedConcurrency: 4,
      minImprovementPercent: 15, retryIntervalMinutes: 10, ...auto,
    },
  }
}

function valid(): Obj {
  return {
    network: { listenIP: '127.0.0.1' },
    engine: { httpPort: 80, httpsPort: 443 },
    hosts: { backupRetention: 5 },
    dns: { ttl: 300, windowsDriver: 'wfp', upstreams: ['223.5.5.5'] },
    proxy: { autoModify: false, mode: 'off' },
    cdn: { rateLimitMbps: 100, upstreamDomain: 'cdn.example.net', akamai: provider(), cloudflare: provider() },
    ech: { targetSources: ['a.example'], targetDnsTTLSeconds: 60 },
    support: { timeUnit: 'week' },
  }
}

function withPath(path: string, value: unknown): Obj {
  const s = valid()
  const keys = path.split('.')
  let o = s as Obj
  for (const k of keys.slice(0, -1)) o = o[k] as Obj
  o[keys[keys.length - 1]] = value
  return s
}

describe('validation', () => {
  test('a complete valid document passes', () => {
    expect(validateSettings(valid(), linux)).toBe('')
  })

  test.each([
    ['network.listenIP', '256.1.1.1', '监听地址必须是有效的 IPv4 或 IPv6 地址'],
    ['network.listenIP', '::1:', '监听地址必须是有效的 IPv4 或 IPv6 地址'],
    ['engine.httpPort', 0, 'HTTP/HTTPS 端口必须在 1 到 65535 之间'],
    ['engine.httpsPort', 80.5, 'HTTP/HTTPS 端口必须在 1 到 65535 之间'],
    ['engine.httpsPort', 80, 'HTTP 与 HTTPS 端口不能相同'],
    ['hosts.backupRetention', 101, 'hosts 备份保留数量必须在 1 到 100 之间'],
    ['dns.ttl', 29, 'DNS 响应 TTL 必须在 30 到 86400 秒之间'],
    ['dns.windowsDriver', 'npcap', 'Windows DNS 驱动必须是 NetFilterSDK 或 WinDivert'],
    ['dns.upstreams', ['1', '2', '3', '4', '5'], 'DNS 必须配置 1 到 4 个上游'],
    ['dns.upstreams', [], 'DNS 必须配置 1 到 4 个上游'],
    ['proxy.autoModify', true, '自动修改系统代理时代理模式不能为关闭'],
    ['cdn.rateLimitMbps', 0, '手动与启动测速总限速必须在 1 到 100000 Mbps 之间'],
    ['cdn.cloudflare', provider({ candidateLimit: 2 }), 'Cloudflare 参与后续检测数量不能小于保留 IP 数量无效'],
    ['cdn.akamai', provider({ candidateLimit: 257 }), 'Akamai 参与后续检测数量无效'],
    ['cdn.akamai', provider({ randomPercentStart: 20 }), 'Akamai 随机百分比区间无效'],
    ['cdn.akamai', provider({ ipList: ['1.2.3.4, 5.6.7.8'] }), 'Akamai IP 列表无效'],
    ['cdn.akamai', provider({ downloadURL: 'http://x' }), 'Akamai 测速 URL无效'],
    ['cdn.cloudflare', provider({ quicDownloadURL: 'https://a b' }), 'Cloudflare QUIC 测速 URL无效'],
    ['cdn.akamai', provider({}, { windowEnd: '24:00' }), 'Akamai 运行时段无效'],
    ['cdn.akamai', provider({}, { retryIntervalMinutes: 4 }), 'Akamai 失败重试间隔无效'],
    ['ech.targetSources', ['a b'], 'ECH 上游目标服务器必须是 1～8 个不含空白的 IP 或域名'],
    ['ech.targetDnsTTLSeconds', 0, '上游目标 DNS 缓存时间必须在 1 到 86400 秒之间'],
    ['cdn.upstreamDomain', 'bad_label.example', 'CDN 上游域名无效'],
    ['cdn.upstreamDomain', 'host.example.1', 'CDN 上游域名无效'],
    ['support.timeUnit', 'month', '支持开发者周期必须是 week 或 day'],
  ])('%s = %j: %s', (path, value, message) => {
    expect(validateSettings(withPath(path, value), linux)).toBe(message)
  })

  test.each([
    ['network.listenIP', ' ::ffff:10.0.0.1 '],
    ['cdn.upstreamDomain', ''],
    ['cdn.upstreamDomain', 'localhost'],
    ['cdn.akamai', provider({ candidateLimit: 0 })],
    ['cdn.fastly', provider({ ipList: [], downloadURL: '' })],
  ])('%s = %j passes', (path, value) => {
    expect(validateSettings(withPath(path, value), linux)).toBe('')
  })

  test('Windows on arm64 only takes the NetFilterSDK driver', () => {
    expect(validateSettings(withPath('dns.windowsDriver', 'windivert'), { os: 'windows', arch: 'arm64' })).toBe(
      'Windows ARM64 只能使用 NetFilterSDK DNS 驱动',
    )
  })

  test.each([['::'], ['fe80::1'], ['2001:db8:0:0:0:0:2:1'], ['::ffff:192.0.2.1']])('IPv6 %s', (a) => {
    expect(isIPv6(a)).toBe(true)
  })
  test.each([['1::2::3'], ['12345::'], ['1:2:3:4:5:6:7'], ['::ffff:300.0.0.1']])('not IPv6 %s', (a) => {
    expect(isIPv6(a)).toBe(false)
  })
})

describe('three-way merge', () => {
  const base = { a: 1, b: { c: 2, d: [1] }, e: 'x' }
  test.each([
    ['only theirs changed', { a: 1, b: { c: 2, d: [1] }, e: 'x' }, { a: 9, b: { c: 2, d: [1] }, e: 'x' },
      { a: 9, b: { c: 2, d: [1] }, e: 'x' }, []],
    ['disjoint edits merge field by field', { a: 5, b: { c: 2, d: [1] }, e: 'x' }, { a: 1, b: { c: 7, d: [1] }, e: 'x' },
      { a: 5, b: { c: 7, d: [1] }, e: 'x' }, []],
    ['both set the same value', { a: 5, b: base.b, e: 'x' }, { a: 5, b: base.b, e: 'x' }, { a: 5, b: base.b, e: 'x' }, []],
    ['both edited an array: theirs reported, mine kept', { a: 1, b: { c: 2, d: [2] }, e: 'x' },
      { a: 1, b: { c: 2, d: [3] }, e: 'x' }, { a: 1, b: { c: 2, d: [2] }, e: 'x' }, ['b.d']],
    ['a key they removed that I did not touch goes', { a: 1, b: base.b, e: 'x' }, { a: 1, b: base.b },
      { a: 1, b: base.b }, []],
    ['a key I added stays', { a: 1, b: base.b, e: 'x', f: true }, { a: 2, b: base.b, e: 'x' },
      { a: 2, b: base.b, e: 'x', f: true }, []],
    ['scalar conflict', { a: 3, b: base.b, e: 'x' }, { a: 4, b: base.b, e: 'x' }, { a: 3, b: base.b, e: 'x' }, ['a']],
  ])('%s', (_name, mine, theirs, value, conflicts) => {
    const r = merge3(base, mine, theirs)
    expect(r.value).toEqual(value)
    expect(r.conflicts).toEqual(conflicts)
  })

  test('a top-level type change is a conflict at $', () => {
    expect(merge3({ a: 1 }, [1], 'x').conflicts).toEqual(['$'])
  })
})

describe('reload needed', () => {
  test.each([
    ['a port change while running', { engine: { httpPort: 8080 } }, true, false, true],
    ['a CDN change is applied live', { cdn: { rateLimitMbps: 5 } }, true, false, false],
    ['a port change while stopped', { engine: { httpPort: 8080 } }, false, false, false],
    ['the status already asks for one', { cdn: { rateLimitMbps: 5 } }, true, true, true],
  ])('%s', (_n, draft, running, says, want) => {
    const base = { engine: { httpPort: 80 }, cdn: { rateLimitMbps: 1 } }
    const d = { ...base, ...draft }
    expect(needsReload(base, d, running, says)).toBe(want)
  })
})

// --- automatic saving ---------------------------------------------------------------------

function harness(answers: (ConfigResult | Error)[]) {
  let draft: Obj | null = null
  const statuses: string[] = []
  const sent: { revision: unknown; settings: Obj }[] = []
  let alerts = 0
  let committed = 0
  const save = vi.fn(async (revision: unknown, settings: Obj) => {
    sent.push({ revision, settings })
    const a = answers.length > 1 ? answers.shift()! : answers[0]
    if (a instanceof Error) throw a
    return a
  })
  const auto = createAutoSave({
    save,
    validate: (s) => validateSettings(s, linux),
    normalise: (s) => normaliseSettings(s),
    reloadNeeded: () => false,
    getDraft: () => draft,
    setDraft: (d) => (draft = d),
    status: (t) => statuses.push(t),
    committed: () => committed++,
    conflictAlert: () => alerts++,
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  })
  return {
    auto,
    save,
    sent,
    statuses,
    draft: () => draft!,
    edit(f: (d: Obj) => void, typed = false) {
      f(draft!)
      auto.edited(typed)
    },
    alerts: () => alerts,
    committed: () => committed,
  }
}

const doc = (revision: number, settings: Obj) => ({ ok: true, message: '', config: { revision, settings } })
const conflict = (revision: number, settings: Obj) => ({
  ok: false, conflict: true, errorCode: 'config_revision_conflict', message: '', config: { revision, settings },
})
const start = { engine: { httpPort: 80, httpsPort: 443 }, dns: { ttl: 300, upstreams: ['223.5.5.5'] }, hosts: { backupRetention: 5 } }
const port = (d: Obj) => (d.engine as Obj)
const dnsOf = (d: Obj) => (d.dns as Obj)

describe('automatic saving', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  test('two typed edits within 500 ms send one save with both', async () => {
    const h = harness([doc(2, { ...start, engine: { httpPort: 8080, httpsPort: 8443 } })])
    h.auto.load({ revision: 1, settings: start }, false)
    h.edit((d) => (port(d).httpPort = 8080), true)
    await vi.advanceTimersByTimeAsync(300)
    h.edit((d) => (port(d).httpsPort = 8443), true)
    await vi.advanceTimersByTimeAsync(499)
    expect(h.save).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(h.sent).toEqual([{ revision: 1, settings: expect.objectContaining({ engine: { httpPort: 8080, httpsPort: 8443 } }) }])
    expect(h.statuses.at(-1)).toBe('设置已保存并已生效')
    expect(h.committed()).toBe(1)
  })

  test('equal ports send nothing and say why', async () => {
    const h = harness([doc(2, start)])
    h.auto.load({ revision: 1, settings: start }, false)
    h.edit((d) => (port(d).httpPort = 443))
    await vi.advanceTimersByTimeAsync(600)
    expect(h.save).not.toHaveBeenCalled()
    expect(h.statuses.at(-1)).toBe('HTTP 与 HTTPS 端口不能相同')
  })

  test('a conflict in fields the user did not touch merges: the pending edit survives, their value wins elsewhere', async () => {
    const theirs = { ...start, dns: { ttl: 600, upstreams: ['223.5.5.5'] } }
    const merged = { ...theirs, engine: { httpPort: 8080, httpsPort: 443 } }
    const h = harness([conflict(5, theirs), doc(6, merged)])
    h.auto.load({ revision: 1, settings: start }, false)
    h.edit((d) => (port(d).httpPort = 8080))
    await vi.advanceTimersByTimeAsync(0)
    expect(h.statuses).toContain('已合并后台状态更新，正在继续保存…')
    await vi.advanceTimersByTimeAsync(10)
    expect(h.sent[1].revision).toBe(5)
    expect(port(h.sent[1].settings).httpPort).toBe(8080)
    expect(dnsOf(h.sent[1].settings).ttl).toBe(600)
    expect(h.alerts()).toBe(0)
    expect(h.auto.unsaved()).toBe(false)
  })

  test('a conflict that only brings their change shows it is in sync', async () => {
    const theirs = { ...start, dns: { ttl: 600, upstreams: ['223.5.5.5'] } }
    const h = harness([conflict(5, theirs)])
    h.auto.load({ revision: 1, settings: start }, false)
    h.edit((d) => (dnsOf(d).ttl = 600))
    await vi.advanceTimersByTimeAsync(0)
    expect(h.statuses.at(-1)).toBe('已同步后台最新设置')
    expect(h.save).toHaveBeenCalledTimes(1)
  })

  test('both changed the upstream list: their value is reloaded and the alert shown', async () => {
    const theirs = { ...start, dns: { ttl: 300, upstreams: ['1.1.1.1'] } }
    const h = harness([conflict(5, theirs)])
    h.auto.load({ revision: 1, settings: start }, false)
    h.edit((d) => (dnsOf(d).upstreams = ['8.8.8.8']))
    await vi.advanceTimersByTimeAsync(0)
    expect(dnsOf(h.draft()).upstreams).toEqual(['1.1.1.1'])
    expect(h.statuses.at(-1)).toBe('配置已被其他操作修改，已重新加载当前值')
    expect(h.alerts()).toBe(1)
  })

  test.each([
    ['unreachable answers', { ok: false, errorCode: 'control_unreachable', message: '后端不可达' }, '后端不可达', '后端不可达'],
    ['thrown calls', new Error('gone'), '配置保存请求未完成', '配置保存请求连续失败；当前输入仍保留在页面中'],
  ])('%s retry after 1, 2 and 3 s, then stop with the edit kept', async (_n, answer, prefix, last) => {
    const h = harness([answer as ConfigResult | Error])
    h.auto.load({ revision: 1, settings: start }, false)
    h.edit((d) => (port(d).httpPort = 8080))
    await vi.advanceTimersByTimeAsync(0)
    expect(h.save).toHaveBeenCalledTimes(1)
    for (const [wait, calls] of [[999, 1], [1, 2], [1999, 2], [1, 3], [2999, 3], [1, 4], [10_000, 4]]) {
      await vi.advanceTimersByTimeAsync(wait)
      expect(h.save).toHaveBeenCalledTimes(calls)
    }
    expect(h.statuses).toContain(`${prefix}，1 秒后重试`)
    expect(h.statuses).toContain(`${prefix}，3 秒后重试`)
    expect(h.statuses.at(-1)).toBe(last)
    expect(port(h.draft()).httpPort).toBe(8080)
    expect(h.auto.unsaved()).toBe(true)
  })

  test('an edit made while a save runs is saved after it', async () => {
    let release: (r: ConfigResult) => void = () => {}
    const h = harness([doc(2, start)])
    h.save.mockImplementationOnce((revision, settings) => {
      h.sent.push({ revision, settings })
      return new Promise<ConfigResult>((r) => (release = r))
    })
    h.auto.load({ revision: 1, settings: start }, false)
    h.edit((d) => (port(d).httpPort = 8080))
    await vi.advanceTimersByTimeAsync(0)
    h.edit((d) => (port(d).httpsPort = 8443))
    release(doc(2, { ...start, engine: { httpPort: 8080, httpsPort: 443 } }))
    await vi.advanceTimersByTimeAsync(0)
    expect(h.statuses).toContain('正在保存后续更改…')
    await vi.advanceTimersByTimeAsync(600)
    expect(h.save).toHaveBeenCalledTimes(2)
    expect(h.sent[1].revision).toBe(2)
    expect(port(h.sent[1].settings)).toEqual({ httpPort: 8080, httpsPort: 8443 })
  })

  test('flush saves a pending typed edit at once and fails on an invalid draft', async () => {
    const h = harness([doc(2, { ...start, hosts: { backupRetention: 9 } })])
    h.auto.load({ revision: 1, settings: start }, false)
    h.edit((d) => ((d.hosts as Obj).backupRetention = 9), true)
    const ok = h.auto.flush()
    await vi.advanceTimersByTimeAsync(0)
    expect(await ok).toBe(true)
    h.edit((d) => ((d.hosts as Obj).backupRetention = 0), true)
    const bad = h.auto.flush()
    await vi.advanceTimersByTimeAsync(0)
    expect(await bad).toBe(false)
    expect(h.save).toHaveBeenCalledTimes(1)
  })

  test('a refresh keeps unsaved edits over the newer document', async () => {
    const h = harness([new Error('offline')])
    h.auto.load({ revision: 1, settings: start }, false)
    h.auto.setLoading(true)
    h.edit((d) => (port(d).httpPort = 8080))
    h.auto.load({ revision: 4, settings: { ...start, dns: { ttl: 900, upstreams: ['223.5.5.5'] } } }, true)
    expect(port(h.draft()).httpPort).toBe(8080)
    expect(dnsOf(h.draft()).ttl).toBe(900)
  })
})
