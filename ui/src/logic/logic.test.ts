import { describe, expect, test } from 'vitest'
import type { ConnectionView, LogEntry } from '../bridge/records'
import { dnsWarningKey, engineActionKey } from './actionKeys'
import { detectPortProblem, isHostsProblem } from './errorHints'
import { addReportEntry, emptyReport, extraEntriesText } from './errorReport'
import { isEngineActionBlocked } from './linuxBlock'
import { nearbyLogContext } from './logContext'
import { placeholderView } from './placeholderView'
import { countText } from './countText'
import { failureTitle } from './failureTitle'

function view(over: Partial<ConnectionView>): ConnectionView {
  return { ...placeholderView(), serviceState: 'online', connection: 'online', compatible: true, platform: 'linux', errorCode: undefined, ...over }
}

describe('Linux block', () => {
  const failedHandoff = {
    serviceOperation: 'backend_handoff',
    serviceOperationPhase: 'failed',
    serviceErrorCode: 'backend_handoff_incomplete',
  }
  test.each([
    ['plain online view', {}, 'start', false],
    ['handoff running', { serviceOperation: 'backend_handoff', serviceOperationPhase: 'committing' }, 'reload', true],
    ['handoff with empty phase is running', { serviceOperation: 'backend_handoff' }, 'start', true],
    ['handoff completed', { serviceOperation: 'backend_handoff', serviceOperationPhase: 'completed' }, 'start', false],
    ['service restarting', { serviceState: 'restarting' }, 'start', true],
    ['stop is never blocked', { serviceState: 'restarting' }, 'stop', false],
    ['integrity failure', { serviceErrorCode: 'service_unit_invalid' }, 'reload', true],
    ['version mismatch', { errorCode: 'daemon_version_mismatch' }, 'start', true],
    ['incompatible', { compatible: false }, 'reload', true],
    ['repair required', { serviceState: 'repair_required' }, 'start', true],
    ['failed handoff: start retries it', { ...failedHandoff, serviceState: 'repair_required', compatible: false }, 'start', false],
    ['failed handoff: reload stays blocked', { ...failedHandoff, serviceState: 'repair_required' }, 'reload', true],
    ['failed handoff does not lift integrity block', { ...failedHandoff, serviceErrorCode: 'service_unit_invalid' }, 'start', true],
    ['other platforms are not blocked here', { platform: 'darwin', serviceState: 'restarting' }, 'start', false],
  ] as const)('%s', (_name, over, action, blocked) => {
    expect(isEngineActionBlocked(view(over), action)).toBe(blocked)
  })
})

describe('keys', () => {
  test('engine keys use a UUID, or time and base-36 without one', () => {
    expect(engineActionKey('start', { randomUUID: () => 'u-1', now: () => 0, random: () => 0 })).toBe('engine-start-u-1')
    expect(engineActionKey('reload', { now: () => 1700000000000, random: () => 0.5 })).toMatch(/^engine-reload-1700000000000-[0-9a-z]+$/)
  })

  test('DNS warning key joins version, generation, id and warning; none unless running with a warning', () => {
    const dns = { name: 'dns', state: 'running', warning: '已切换到 WinDivert', warningId: 'w1' }
    const v = view({ engine: 'running', daemonVersion: '15.0.9', generation: 18446744073709551615n, components: [dns] })
    expect(dnsWarningKey(v)).toBe('15.0.9|18446744073709551615|w1|已切换到 WinDivert')
    expect(dnsWarningKey({ ...v, engine: 'stopped' })).toBe('')
    expect(dnsWarningKey({ ...v, components: [{ ...dns, warning: '' }] })).toBe('')
  })
})

describe('error hints', () => {
  test.each([
    ['监听地址 127.0.0.1:443 已被占用或不可用', true],
    ['监听地址 [::]:80 已被占用或不可用：bind: address in use', true],
    ['监听地址 127.0.0.1:8080 已被占用或不可用', false],
    ['监听地址 127.0.0.1:4430 已被占用或不可用', false],
    ['端口 443 已被占用或不可用', false],
  ])('port problem: %s', (text, expected) => {
    expect(detectPortProblem(text) !== null).toBe(expected)
  })

  test('the owner line is split off the port message', () => {
    const p = detectPortProblem('监听地址 0.0.0.0:443 已被占用或不可用\n可能占用该端口的监听进程：nginx (PID 812)')
    expect(p).toEqual({ text: '监听地址 0.0.0.0:443 已被占用或不可用', owner: '可能占用该端口的监听进程：nginx (PID 812)' })
  })

  test.each([
    ['写入 hosts 失败：Permission denied', true],
    ['HOSTS file is being used by another process', true],
    ['恢复遗留 hosts 事务失败', true],
    ['hosts 已更新', false],
    ['权限不足', false],
  ])('hosts problem: %s', (text, expected) => {
    expect(isHostsProblem(text)).toBe(expected)
  })
})

describe('error report', () => {
  test('merges equal messages, keeps the earliest context and latest time, caps at 20', () => {
    const r = emptyReport()
    expect(addReportEntry(r, 'a', '   ', 1)).toBe(false)
    addReportEntry(r, 'A', ' 同一错误 ', 2000, 1500)
    addReportEntry(r, 'B', '同一错误', 5000, 4000)
    expect(r.entries).toEqual([{ title: 'A', message: '同一错误', contextStart: 1500, firstAt: 2000, lastAt: 5000 }])
    for (let i = 0; i < 25; i++) addReportEntry(r, 't', `错误 ${i}`, 6000 + i)
    expect(r.entries).toHaveLength(20)
    expect(r.extra).toBe(6)
    expect(extraEntriesText(r.extra)).toBe('另有 6 条提示，请到日志页面查看。')
  })

  test.each([
    ['a known event', { event: 'caddy_validate_failed', message: 'exit 1' }, 'Caddy 预检失败'],
    ['an unknown event with a message', { event: 'odd_event', message: '  端口被占用 ' }, '端口被占用'],
    ['an unknown event alone', { event: 'oddEvent_here', message: '' }, 'odd Event here'],
    ['no event, only a component', { component: 'engine', message: '' }, '普通消息'],
  ])('log context rows are headed by the event label: %s', (_name, over, title) => {
    const t0 = Date.parse('2026-12-15T10:00:00Z')
    const logs: LogEntry[] = [{ cursor: 1, time: new Date(t0).toISOString(), level: 'ERROR', ...over }]
    const entries = [{ title: 'x', message: 'x', contextStart: t0, firstAt: t0, lastAt: t0 }]
    expect(nearbyLogContext(entries, logs).rows.map((r) => r.title)).toEqual([title])
  })

  test('log context takes error rows in the window, first six and last six', () => {
    const t0 = Date.parse('2026-12-15T10:00:00Z')
    const at = (s: number) => new Date(t0 + s * 1000).toISOString()
    const logs: LogEntry[] = [
      { cursor: 1, time: at(-200), level: 'ERROR', message: 'too early' },
      { cursor: 2, time: at(-10), level: 'INFO', message: 'not an error' },
      { cursor: 3, time: at(-5), level: 'INFO', message: 'carries error', fields: { error: 'bind failed', output: 'x' } },
      ...Array.from({ length: 14 }, (_, i) => ({ cursor: 10 + i, time: at(i - 60), level: 'ERROR', message: `e${i}`, event: 'ev' })),
      { cursor: 40, time: at(6), level: 'ERROR', message: 'too late' },
    ]
    const entries = [{ title: 'x', message: 'x', contextStart: t0 - 100_000, firstAt: t0, lastAt: t0 }]
    const ctx = nearbyLogContext(entries, logs)
    expect(nearbyLogContext([{ ...entries[0], contextStart: t0 }], logs).total).toBe(1)
    expect(ctx.total).toBe(15)
    expect(ctx.rows.map((r) => r.texts[0])).toEqual(['e0', 'e1', 'e2', 'e3', 'e4', 'e5', 'e9', 'e10', 'e11', 'e12', 'e13', 'carries error'])
    expect(ctx.rows[11].texts).toEqual(['carries error', 'bind failed', 'x'])
  })
})

describe('small texts', () => {
  test.each([[0, '0'], [999, '999'], [1000, '999+'], [-1, '0']])('count %d', (n, t) => expect(countText(n)).toBe(t))
  test.each([['forwarder', '无法监听服务端口'], ['dns', '启动 DNS 重定向失败'], ['', '服务操作失败'], ['toString', '服务操作失败']])(
    'failure title %s',
    (c, t) => expect(failureTitle(c)).toBe(t),
  )
})
