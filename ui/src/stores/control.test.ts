import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { installFakeBridge, type FakeBridge } from '../../tests/fake-bridge.js'
import { createBridge } from '../bridge/client'
import { createControlStore, type ControlOptions } from './control'
import { createFeedback } from './feedback'

const online = {
  serviceState: 'online',
  connection: 'online',
  transport: 'ipc',
  compatible: true,
  daemonVersion: '15.0.9',
  platform: 'linux',
  engine: 'stopped',
  generation: 1,
  components: [],
  trial: { state: 'inactive', message: '' },
  message: '控制面已连接',
  serviceMessage: '',
}
const launchOn = { ok: true, message: '', config: { revision: 1, settings: { engine: { startServiceOnAppLaunch: true } } } }

function setup(results: Record<string, unknown> = {}, opts: Partial<ControlOptions> = {}, windowName: string | null = 'main') {
  const fake: FakeBridge = installFakeBridge({ detached: true, results: { GetStatus: online, ...results } })
  const feedback = createFeedback()
  const control = createControlStore({ bridge: createBridge(fake.native), feedback, ...opts })
  if (windowName !== null) control.setWindowName(windowName)
  return { fake, feedback, control }
}

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-12-15T10:00:00Z') })
  localStorage.clear()
})
afterEach(() => {
  vi.useRealTimers()
})

describe('status refresh', () => {
  test('polls every second for 7 s, then every 10 s', async () => {
    const { fake, control } = setup()
    control.start()
    await vi.advanceTimersByTimeAsync(7000)
    expect(fake.count('GetStatus')).toBe(8)
    await vi.advanceTimersByTimeAsync(9000)
    expect(fake.count('GetStatus')).toBe(8)
    await vi.advanceTimersByTimeAsync(1000)
    expect(fake.count('GetStatus')).toBe(9)
    control.dispose()
    await vi.advanceTimersByTimeAsync(60_000)
    expect(fake.count('GetStatus')).toBe(9)
  })

  test('requests while a read runs make exactly one more read', async () => {
    const { fake, control } = setup({ GetStatus: { $hold: true, then: online } })
    control.start()
    await vi.advanceTimersByTimeAsync(3000)
    void control.refreshStatus()
    expect(fake.count('GetStatus')).toBe(1)
    fake.set('GetStatus', online)
    fake.release('GetStatus', online)
    await vi.advanceTimersByTimeAsync(0)
    expect(fake.count('GetStatus')).toBe(2)
    expect(control.view.value.connection).toBe('online')
    control.dispose()
  })

  test('a status read that is never answered times out and polling goes on', async () => {
    const { fake, control } = setup({ GetStatus: { $queue: [{ $hold: true }, online] } })
    control.start()
    await vi.advanceTimersByTimeAsync(29_999)
    expect(fake.count('GetStatus')).toBe(1)
    expect(control.view.value.connection).toBe('offline')
    // The timer's requests meanwhile make exactly one more read once this one gives up.
    await vi.advanceTimersByTimeAsync(1)
    expect(fake.count('GetStatus')).toBe(2)
    expect(control.view.value.connection).toBe('online')
    control.dispose()
  })

  test('a rejected read shows the placeholder view', async () => {
    const { control } = setup({ GetStatus: { $error: 'bridge gone' } })
    await control.refreshStatus()
    expect(control.view.value).toMatchObject({
      serviceState: 'repair_required',
      connection: 'offline',
      errorCode: 'bridge_unavailable',
      message: '正在连接后端',
      dnsRedirectAvailable: true,
    })
  })

  test('an engine failure is reported once until a status without failure', async () => {
    const failed = { ...online, engine: 'failed', failedComponent: 'hosts', lastError: 'hosts 写入失败：permission denied' }
    const { fake, feedback, control } = setup({ GetStatus: { $queue: [failed, failed, online, failed] } })
    await control.refreshStatus()
    await control.refreshStatus()
    expect(feedback.state.report.entries).toHaveLength(1)
    expect(feedback.state.report.entries[0].title).toBe('hosts 文件操作失败')
    feedback.resolveDialog(true)
    await control.refreshStatus()
    await control.refreshStatus()
    expect(feedback.state.report.entries).toHaveLength(1)
    expect(fake.count('GetStatus')).toBe(4)
  })
})

describe('engine actions', () => {
  test('a start polls the operation until it succeeds and lets the window hide', async () => {
    const running = { ok: true, message: '', operationId: 'op-1', operation: { id: 'op-1', state: 'running', message: '' } }
    const done = { ok: true, message: '', operation: { id: 'op-1', state: 'succeeded', message: '网络服务已启动' } }
    const { fake, feedback, control } = setup({
      GetStatus: { $queue: [online, online, { ...online, engine: 'running' }] },
      RunEngineAction: running,
      GetEngineOperation: { $queue: [running, running, running, running, running, done] },
    })
    await control.refreshStatus()
    const result = control.runEngineAction('start')
    expect(control.state.action).toBe('engine-start')
    await vi.advanceTimersByTimeAsync(250 * 6)
    await expect(result).resolves.toBe(true)
    const [policy, action, key] = fake.argsOf('RunEngineAction')[0] as string[]
    expect([policy, action]).toEqual(['auto', 'start'])
    expect(key).toMatch(/^engine-start-[0-9a-f-]{36}$/)
    expect(fake.argsOf('BeginEngineStartWindow')).toEqual([['main']])
    expect(fake.argsOf('GetEngineOperation')).toHaveLength(6)
    expect(fake.argsOf('GetEngineOperation')[0]).toEqual(['auto', 'op-1'])
    // One refresh after the fourth poll, one at the end, one before.
    expect(fake.count('GetStatus')).toBe(3)
    expect(fake.argsOf('CompleteEngineStartWindow')).toEqual([['main', true]])
    expect(feedback.state.toasts.map((t) => [t.tone, t.message])).toEqual([['success', '网络服务已启动']])
    expect(control.state.action).toBe('')
  })

  test('a start that runs but leaves the service stopped does not hide the window', async () => {
    const op = { ok: true, message: '', operationId: 'op-2', operation: { id: 'op-2', state: 'succeeded', message: '完成' } }
    const { fake, control } = setup({ RunEngineAction: op })
    await control.refreshStatus()
    await expect(control.runEngineAction('start')).resolves.toBe(false)
    expect(fake.argsOf('CompleteEngineStartWindow')).toEqual([['main', false]])
  })

  test.each([
    ['refused with a component', { ok: false, errorCode: 'engine_failed', failedComponent: 'forwarder', message: '监听失败' }, '无法监听服务端口', '监听失败'],
    ['refused without text', { ok: false, message: '' }, '服务操作失败', '服务操作未被接受'],
    ['preflight', { ok: false, errorCode: 'trial_preflight_failed', message: '预检失败' }, '服务预检未通过', '预检失败'],
    ['thrown', { $error: 'bridge closed' }, '服务操作未完成', '服务操作未能完成，请查看后端状态与日志'],
  ])('%s is reported', async (_name, answer, title, message) => {
    const { feedback, control } = setup({ RunEngineAction: answer })
    await control.refreshStatus()
    await control.runEngineAction('reload')
    expect(feedback.state.report.entries.map((e) => [e.title, e.message])).toEqual([[title, message]])
  })

  test('blocked, offline or busy actions are not sent', async () => {
    const { fake, control } = setup({ GetStatus: { ...online, serviceState: 'upgrading' } })
    await control.refreshStatus()
    expect(await control.runEngineAction('start')).toBe(false)
    fake.set('GetStatus', { ...online, connection: 'offline' })
    await control.refreshStatus()
    expect(await control.runEngineAction('stop')).toBe(false)
    expect(fake.count('RunEngineAction')).toBe(0)
  })

  test('a start waits for the DNS-driver warning to be confirmed before the window hides', async () => {
    const warned = {
      ...online,
      engine: 'running',
      components: [{ name: 'dns', state: 'running', warning: '已改用备用驱动', warningId: 'fallback' }],
    }
    const op = { ok: true, message: '', operationId: 'op-3', operation: { id: 'op-3', state: 'succeeded', message: '' } }
    const { fake, feedback, control } = setup({ GetStatus: { $queue: [online, warned] }, RunEngineAction: op })
    await control.refreshStatus()
    const result = control.runEngineAction('start')
    await vi.advanceTimersByTimeAsync(0)
    expect(feedback.state.dialog).toMatchObject({ kind: 'acknowledge', title: 'DNS 驱动已自动切换', message: '已改用备用驱动' })
    expect(fake.count('CompleteEngineStartWindow')).toBe(0)
    feedback.resolveDialog(true)
    await expect(result).resolves.toBe(true)
    expect(fake.argsOf('AcknowledgeDNSDriverWarning')).toEqual([['15.0.9|1|fallback|已改用备用驱动']])
    expect(fake.argsOf('CompleteEngineStartWindow')).toEqual([['main', true]])
  })
})

describe('start on launch', () => {
  test('starts once with the claim; a later page decision does not start again', async () => {
    const op = { ok: true, message: '', operationId: 'op', operation: { id: 'op', state: 'succeeded', message: '' } }
    const { fake, control } = setup({ GetConfig: launchOn, RunEngineAction: op })
    control.start()
    await vi.advanceTimersByTimeAsync(3000)
    expect(fake.count('ClaimAppLaunchStart')).toBe(1)
    expect(fake.count('RunEngineAction')).toBe(1)
    control.dispose()
  })

  test.each([
    ['the setting is off', {}, {}],
    ['the tray error page', { GetConfig: launchOn }, { trayError: true }],
    ['the service already runs', { GetConfig: launchOn, GetStatus: { ...online, engine: 'running' } }, {}],
  ])('%s: the claim is used up without a start', async (_name, results, opts) => {
    const { fake, control } = setup(results, opts)
    control.start()
    await vi.advanceTimersByTimeAsync(3000)
    expect(fake.count('ClaimAppLaunchStart')).toBe(1)
    expect(fake.count('RunEngineAction')).toBe(0)
    control.dispose()
  })

  test.each([
    ['the handshake names the window', 'main'],
    ['the shell gave no name', ''],
  ])('a launch start waits for the window name: %s', async (_name, windowName) => {
    const op = { ok: true, message: '', operationId: 'op', operation: { id: 'op', state: 'succeeded', message: '' } }
    const { fake, control } = setup({ GetConfig: launchOn, RunEngineAction: op }, {}, null)
    control.start()
    await vi.advanceTimersByTimeAsync(3000)
    expect(fake.count('ClaimAppLaunchStart')).toBe(1)
    expect(fake.count('BeginEngineStartWindow') + fake.count('RunEngineAction')).toBe(0)
    control.setWindowName(windowName)
    await vi.advanceTimersByTimeAsync(1000)
    expect(fake.argsOf('BeginEngineStartWindow')).toEqual([[windowName]])
    expect(fake.count('RunEngineAction')).toBe(1)
    expect(fake.argsOf('CompleteEngineStartWindow')).toEqual([[windowName, false]])
    control.dispose()
  })

  test('a transitional engine state waits and shows its progress', async () => {
    const { fake, feedback, control } = setup({ GetConfig: launchOn, GetStatus: { ...online, engine: 'stopping' } })
    control.start()
    await vi.advanceTimersByTimeAsync(2000)
    expect(fake.count('ClaimAppLaunchStart')).toBe(0)
    expect(feedback.state.toasts.map((t) => t.message)).toContain('正在等待网络服务停止并恢复系统设置')
    control.dispose()
  })

  test('without the claim no start is made', async () => {
    const { fake, control } = setup({ GetConfig: launchOn, ClaimAppLaunchStart: false })
    control.start()
    await vi.advanceTimersByTimeAsync(3000)
    expect(fake.count('RunEngineAction')).toBe(0)
    control.dispose()
  })
})

describe('service actions', () => {
  test('an install without a graphical agent offers the terminal until the service is current', async () => {
    const refused = { success: false, errorCode: 'service_authorization_unavailable', message: '没有可用的图形授权代理' }
    const installed = { ...online, serviceInstalledVersion: '15.0.9', serviceAvailableVersion: '15.0.9' }
    const { fake, feedback, control } = setup({ InstallService: refused })
    await control.runServiceAction('install', 'var-lib')
    expect(fake.argsOf('InstallService')).toEqual([[{ linuxLocationMode: 'var-lib' }]])
    expect(control.state).toMatchObject({ terminalFallback: 'install', actionMessage: '没有可用的图形授权代理', actionFailed: true })
    expect(feedback.state.toasts.map((t) => t.tone)).toEqual(['error'])
    fake.set('GetStatus', installed)
    await control.refreshStatus()
    expect(control.state.terminalFallback).toBe('')
  })

  test('uninstall asks first and sends nothing when declined', async () => {
    const { fake, feedback, control } = setup()
    const run = control.runServiceAction('uninstall')
    expect(feedback.state.dialog).toMatchObject({ title: '关闭开机自动启动服务', confirmLabel: '关闭开机启动', destructive: true })
    feedback.resolveDialog(false)
    await run
    expect(fake.count('UninstallService')).toBe(0)
  })

  test('an install that needs approval opens the approval settings; a thrown call reports authorisation', async () => {
    const { fake, control } = setup({ InstallService: { success: true, requiresApproval: true, message: '请批准' } })
    await control.runServiceAction('install')
    expect(fake.count('OpenServiceApprovalSettings')).toBe(1)
    fake.set('RestartService', { $error: 'gone' })
    await control.runServiceAction('restart')
    expect(control.state.actionMessage).toBe('服务管理请求未能完成，请检查系统授权后重试')
  })
})

describe('progress toasts and handoff', () => {
  test('the backend toast follows the handoff phase and closes after it', async () => {
    const handoff = (phase: string) => ({ ...online, serviceOperation: 'backend_handoff', serviceOperationPhase: phase })
    const { fake, feedback, control } = setup({ GetStatus: { $hold: true, then: handoff('committing') } })
    control.start()
    await vi.advanceTimersByTimeAsync(700)
    expect(feedback.state.toasts.map((t) => [t.message, t.duration, t.countdown])).toEqual([['正在检查并连接后端', 30_000, true]])
    const id = feedback.state.toasts[0].id
    fake.release('GetStatus')
    await vi.advanceTimersByTimeAsync(0)
    expect(feedback.state.toasts.map((t) => [t.id, t.message, t.duration])).toEqual([[id, '正在替换并启动当前版本后端', 600_000]])
    fake.set('GetStatus', handoff('waiting_for_readiness'))
    await control.refreshStatus()
    expect(feedback.state.toasts.map((t) => [t.id, t.message])).toEqual([[id, '后端已启动，正在确认连接']])
    fake.set('GetStatus', handoff('completed'))
    await control.refreshStatus()
    expect(feedback.state.toasts).toHaveLength(0)
    control.dispose()
  })

  test('a completed handoff re-arms the launch check and bumps the sequence', async () => {
    const op = { ok: true, message: '', operationId: 'op', operation: { id: 'op', state: 'succeeded', message: '' } }
    const { fake, control } = setup({ RunEngineAction: op })
    control.start()
    await vi.advanceTimersByTimeAsync(1000)
    expect(fake.count('ClaimAppLaunchStart')).toBe(1)
    fake.set('GetConfig', launchOn)
    control.handoffComplete()
    await vi.advanceTimersByTimeAsync(1000)
    expect(control.state.handoffSeq).toBe(1)
    expect(fake.count('RunEngineAction')).toBe(1)
    // The page already holds the claim; it is not asked for again.
    expect(fake.count('ClaimAppLaunchStart')).toBe(1)
    control.dispose()
  })

  test('the policy is stored and used by the next read', async () => {
    const { fake, control } = setup()
    control.setPolicy('tcp')
    await vi.advanceTimersByTimeAsync(0)
    expect(localStorage.getItem('nbr-transport-policy')).toBe('tcp')
    expect(fake.argsOf('GetStatus').at(-1)).toEqual(['tcp'])
  })
})
