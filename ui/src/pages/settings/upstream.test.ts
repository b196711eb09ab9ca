import { describe, expect, test, vi } from 'vitest'
import type { ConfigResult } from '../../bridge/records'
import { addServers, checkServerText, normaliseServer } from './serverLists'
import { createUpstreamDraft, saveUpstream, validateUpstream, type UpstreamSaveDeps, type UpstreamSaveResult } from './upstreamDraft'

type Obj = Record<string, unknown>
const upstream = (over: Obj = {}): Obj => ({ servers: ['223.5.5.5'], fallbackServers: [], mode: 'parallel', timeoutSeconds: 5, ...over })

function saveDeps(current: Obj | undefined, replies: Partial<ConfigResult>[]) {
  const sent: Obj[] = []
  let revision = 1
  const deps: UpstreamSaveDeps & { reloads: number } = {
    reloads: 0,
    available: () => true,
    flushMain: async () => true,
    document: () => ({ revision, settings: { dns: current ? { enabled: true, upstream: current } : { enabled: true } } }),
    reload: async () => {
      deps.reloads++
      revision++
    },
    saveConfig: async (_rev, settings) => {
      sent.push(settings)
      const r = replies.shift() ?? { ok: true }
      return { ok: false, conflict: false, ...r, config: r.ok ? { revision: revision + 1, settings } : r.config } as ConfigResult
    },
    running: () => false,
    committed: () => {},
  }
  return { deps, sent }
}

describe('saving the upstream draft into the document', () => {
  test.each([
    {
      name: 'the daemon changed another field: both changes are sent, its enabled switch kept',
      current: { ...upstream({ timeoutSeconds: 9 }), enabled: true },
      edit: upstream({ servers: ['1.1.1.1'] }),
      expectSent: { ...upstream({ servers: ['1.1.1.1'], timeoutSeconds: 9 }), enabled: true },
      message: '设置已保存，启动 DNS 重定向后生效',
    },
    {
      name: 'both changed the server list: nothing is sent and the daemon value becomes the base',
      current: { ...upstream({ servers: ['8.8.8.8'] }), enabled: true },
      edit: upstream({ servers: ['1.1.1.1'] }),
      expectSent: undefined,
      message: '上游字段发生冲突（servers），输入已保留。可载入已保存配置，或核对后再次保存。',
      conflictBase: upstream({ servers: ['8.8.8.8'] }),
    },
    {
      name: 'a daemon without upstream support',
      current: undefined,
      edit: upstream({ servers: ['1.1.1.1'] }),
      expectSent: undefined,
      message: '当前后端不支持上游 DNS，请更新后端。',
    },
  ])('$name', async ({ current, edit, expectSent, message, ...rest }) => {
    const { deps, sent } = saveDeps(current, [])
    const r = await saveUpstream(deps, upstream(), edit)
    expect(r.message).toBe(message)
    expect((sent[0]?.dns as Obj | undefined)?.upstream).toEqual(expectSent)
    if ('conflictBase' in rest) expect(r.ok ? undefined : r.conflictBase).toEqual(rest.conflictBase)
  })

  test('an unsaved main draft stops the upstream save before anything is sent', async () => {
    const { deps, sent } = saveDeps({ ...upstream(), enabled: false }, [])
    deps.flushMain = async () => false
    const r = await saveUpstream(deps, upstream(), upstream({ timeoutSeconds: 7 }))
    expect(r).toEqual({ ok: false, message: '父页面设置尚未保存或后端不可用，当前草稿已保留。' })
    expect(sent).toHaveLength(0)
  })

  test('revision conflicts reload and retry, three times at most', async () => {
    const { deps, sent } = saveDeps({ ...upstream(), enabled: false }, Array(4).fill({ conflict: true }))
    const r = await saveUpstream(deps, upstream(), upstream({ timeoutSeconds: 7 }))
    expect(r.message).toBe('配置持续被其他操作修改，请稍后重试。当前输入已保留。')
    expect([sent.length, deps.reloads]).toEqual([3, 3])
  })
})

function store(save: (base: Obj, edit: Obj) => Promise<UpstreamSaveResult>, online = { on: true }) {
  const timers: (() => void)[] = []
  const s = createUpstreamDraft({
    save: vi.fn(save),
    available: () => online.on,
    setTimer: (f) => timers.push(f),
    clearTimer: () => {},
  })
  s.loaded({ ...upstream(), enabled: true })
  const fire = async () => {
    while (timers.length) timers.shift()!()
    await s.flush()
  }
  return { s, fire, online }
}

describe('the upstream draft store', () => {
  test('a conflict holds automatic saving until retry, keeping the input', async () => {
    let conflict = true
    const { s, fire } = store(async (_b, edit) =>
      conflict
        ? { ok: false, message: 'x', conflictBase: upstream({ servers: ['8.8.8.8'] }) }
        : { ok: true, saved: edit, message: 'ok' },
    )
    s.edit(upstream({ servers: ['1.1.1.1'] }), true)
    await fire()
    expect([s.label(), s.state.draft?.servers, s.state.saved?.servers]).toEqual(['保存失败', ['1.1.1.1'], ['8.8.8.8']])
    conflict = false
    s.edit(upstream({ servers: ['1.1.1.2'] }), true)
    await fire()
    expect(s.label()).toBe('保存失败')
    await s.retry()
    expect([s.label(), s.state.saved?.servers]).toEqual(['已保存', ['1.1.1.2']])
  })

  test('an edit made while a save runs is kept and saved next', async () => {
    const calls: Obj[] = []
    const { s } = store(async (_b, edit) => {
      calls.push(edit)
      if (calls.length === 1) s.edit(upstream({ servers: ['1.1.1.1'], timeoutSeconds: 8 }), true)
      return { ok: true, saved: edit, message: 'ok' }
    })
    s.edit(upstream({ servers: ['1.1.1.1'] }), false)
    expect(await s.flush()).toBe(true)
    expect(calls.map((c) => c.timeoutSeconds)).toEqual([5, 8])
    expect(s.state.draft?.timeoutSeconds).toBe(8)
  })

  test('offline edits wait for the backend; loading the saved value drops them', async () => {
    const { s, fire, online } = store(async (_b, edit) => ({ ok: true, saved: edit, message: 'ok' }))
    online.on = false
    s.edit(upstream({ timeoutSeconds: 9 }), true)
    await fire()
    expect([s.label(), s.state.message]).toEqual(['离线 · 待保存', '后端不可用，输入已保留，连接恢复后自动保存。'])
    s.discard()
    expect([s.label(), s.state.draft?.timeoutSeconds]).toEqual(['已保存', 5])
  })
})

describe('server list texts and the common server picker', () => {
  const six = ['1.1.1.1', '8.8.8.8', '9.9.9.9', '4.4.4.4', '5.5.5.5', '6.6.6.6'].join('\n')
  test.each([
    ['fallback list of six plus five', 'fallbackServers', six, ['10.0.0.1', '10.0.0.2', '10.0.0.3', '10.0.0.4', '10.0.0.5'], { error: '加入后超过 8 个服务器，请减少勾选或先删除现有地址。' }],
    ['an address already listed in another spelling is not added twice', 'servers', '# mine\nudp://1.1.1.1:53\n', ['1.1.1.1', 'tls://1.1.1.1'], { text: '# mine\nudp://1.1.1.1:53\ntls://1.1.1.1' }],
    ['text over 16 KB', 'servers', `#${'x'.repeat(16380)}`, ['9.9.9.9'], { error: '加入后超过 128 行 / 16 KB，请先精简现有内容。' }],
  ] as const)('%s', (_n, list, text, picked, want) => {
    expect(addServers(list, text, [...picked])).toEqual(want)
  })

  test.each([
    ['1.1.1.1', 'udp://1.1.1.1:53'],
    ['TLS://Dns.Example', 'tls://dns.example:853'],
    ['https://dns.example/dns-query', 'https://dns.example:443/dns-query'],
    ['h3://dns.example:8443/q', 'h3://dns.example:8443/q'],
    ['2001:db8::1', 'udp://[2001:db8::1]:53'],
    ['tcp://[2001:db8::1]:5353', 'tcp://[2001:db8::1]:5353'],
  ])('%s normalises to %s', (a, want) => expect(normaliseServer(a)).toBe(want))

  test.each([
    ['servers', '\n# only comments\n', '上游 DNS 服务器至少需要一个地址'],
    ['fallbackServers', Array(129).fill('#').join('\n'), '后备 DNS 服务器最多 128 行 / 16 KB'],
    ['servers', Array.from({ length: 17 }, (_, i) => `10.0.0.${i}`).join('\n'), '上游 DNS 服务器最多 16 个'],
    ['bootstrapServers', '223.5.5.5\ndns.example', 'Bootstrap DNS 服务器第 2 个地址只能是 IP 或 IP:端口'],
  ] as const)('%s %#', (list, text, error) => expect(checkServerText(list, text)).toEqual({ error }))

  test.each([
    [{ timeoutSeconds: 0 }, '查询超时必须在 1 到 60 秒之间'],
    [{ cache: { sizeBytes: 1024, ttlMin: 600, ttlMax: 60 } }, 'DNS 缓存最大 TTL 不能小于最小 TTL'],
    [{ cache: { sizeBytes: 0, ttlMin: 600, ttlMax: 60 } }, ''],
  ])('upstream check %#', (over, message) => expect(validateUpstream(upstream(over))).toBe(message))

  test('bootstrap accepts IP and IP:port, comments and blank lines', () => {
    expect(checkServerText('bootstrapServers', '# a\n\n223.5.5.5:53\n[2001:db8::1]:53\n2001:db8::2')).toEqual({
      entries: ['223.5.5.5:53', '[2001:db8::1]:53', '2001:db8::2'],
    })
  })
})
