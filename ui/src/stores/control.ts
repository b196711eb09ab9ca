// The one shared copy of the backend status, and the service and engine actions
// the pages start. Created once per frame; dispose() ends every timer.
import { reactive, shallowRef } from 'vue'
import type { Bridge } from '../bridge/client'
import type { MethodName } from '../bridge/methods'
import type { ActionResult, ConfigResult, ConnectionView, OperationResult, Policy } from '../bridge/records'
import { engineActionKey, dnsWarningKey } from '../logic/actionKeys'
import { defaultFailureText, failureTitle } from '../logic/failureTitle'
import { isEngineActionBlocked, isHandoffFailed, isHandoffInProgress, isServiceChanging } from '../logic/linuxBlock'
import { asConnectionView, placeholderView } from '../logic/placeholderView'
import {
  engineProgress,
  handoffProgress,
  initialBackendProgress,
  startRequestProgress,
  type Progress,
} from '../logic/progressMessages'
import type { Feedback } from './feedback'
import { readAutoMinimizeToTray, readPolicy, writePolicy } from './preferences'

export type RunningAction =
  | ''
  | 'engine-start'
  | 'engine-stop'
  | 'engine-reload'
  | 'install'
  | 'restart'
  | 'reset'
  | 'stop-and-quit'
  | 'uninstall'
  | 'approval'

export type ServiceAction = 'install' | 'restart' | 'reset' | 'stop-and-quit' | 'uninstall' | 'approval'
export type EngineAction = 'start' | 'stop' | 'reload'

export const Timing = {
  fastRefreshMs: 1000,
  fastPhaseMs: 7000,
  slowRefreshMs: 10_000,
  initialToastMs: 700,
  pollMs: 250,
  maxPolls: 160,
  serviceRefreshDelayMs: 150,
}

export interface ControlOptions {
  bridge: Bridge
  feedback: Feedback
  /** The window was opened to show a tray failure; it never starts on launch. */
  trayError?: boolean
  /** The auto-minimise decision after a successful start (finishes the tour first). */
  autoMinimizeDecision?: () => boolean
}

const serviceMethods: Record<ServiceAction, MethodName> = {
  install: 'InstallService',
  restart: 'RestartService',
  reset: 'ResetServiceInstallation',
  'stop-and-quit': 'StopServiceAndQuit',
  uninstall: 'UninstallService',
  approval: 'OpenServiceApprovalSettings',
}

export function createControlStore(opts: ControlOptions) {
  const { bridge, feedback } = opts
  const view = shallowRef<ConnectionView>(placeholderView(bridge.available ? undefined : '浏览器预览不连接本机后端'))
  const state = reactive({
    refreshing: false,
    action: '' as RunningAction,
    actionMessage: '',
    actionFailed: false,
    terminalFallback: '' as '' | 'install' | 'uninstall',
    handoffSeq: 0,
    lastStatusAt: 0,
    policy: readPolicy() as Policy,
    windowName: '',
    statusAnswered: false,
  })

  let disposed = false
  let mountedAt = 0
  let timer: ReturnType<typeof setTimeout> | null = null
  let initialToastTimer: ReturnType<typeof setTimeout> | null = null
  let inflight: Promise<void> | null = null
  let rerun = false
  let actionSeq = 0
  let sendingStart = false
  const reported = new Set<string>()
  const toastIds = { backend: 0, engine: 0 }
  const toastText = { backend: '', engine: '' }
  let dnsKey = ''
  let dnsChain: Promise<void> = Promise.resolve()
  const launch = { consumed: false, attempts: 0, holdsClaim: false, busy: false }
  // A start names its window so the shell can hide it afterwards; the name comes from the
  // start-up handshake, which may finish after the first status answer.
  let windowNameKnown: () => void = () => {}
  const windowNameReady = new Promise<void>((resolve) => (windowNameKnown = resolve))

  const online = () => view.value.connection === 'online'

  async function call<T>(method: MethodName, ...args: unknown[]): Promise<T> {
    return bridge.call<T>(method, ...args)
  }

  // --- progress toasts -------------------------------------------------------

  function showProgress(slot: 'backend' | 'engine', p: Progress | null): void {
    const id = toastIds[slot]
    const alive = id !== 0 && feedback.state.toasts.some((t) => t.id === id)
    if (!p) {
      if (alive) feedback.closeToast(id)
      toastIds[slot] = 0
      toastText[slot] = ''
      return
    }
    if (alive) {
      if (toastText[slot] !== p.message) feedback.updateToast(id, p.message, p.seconds * 1000)
    } else {
      toastIds[slot] = feedback.toast(p.message, 'info', p.seconds * 1000, true)
    }
    toastText[slot] = p.message
  }

  function updateProgressToasts(v: ConnectionView): void {
    showProgress('backend', handoffProgress(v.serviceOperation, v.serviceOperationPhase))
    if (sendingStart) showProgress('engine', startRequestProgress)
    else showProgress('engine', v.connection === 'online' ? engineProgress(v.engine) : null)
  }

  // --- failure report ---------------------------------------------------------

  function reportFailure(component: string | undefined, code: string | undefined, text: string | undefined): void {
    const key = `${component ?? ''}\u0000${code ?? ''}\u0000${text ?? ''}`
    if (reported.has(key)) return
    reported.add(key)
    feedback.error(failureTitle(component), text?.trim() ? text : defaultFailureText)
  }

  // --- status refresh ---------------------------------------------------------

  async function readStatusOnce(): Promise<void> {
    state.refreshing = true
    let answer: ConnectionView | null = null
    try {
      answer = asConnectionView(await call<unknown>('GetStatus', state.policy))
    } catch {
      answer = null
    }
    state.refreshing = false
    if (disposed) return
    if (!answer) {
      view.value = placeholderView(bridge.available ? undefined : '浏览器预览不连接本机后端')
      return
    }
    view.value = answer
    state.statusAnswered = true
    afterStatus(answer)
  }

  function afterStatus(v: ConnectionView): void {
    checkDNSWarning(v)
    updateProgressToasts(v)
    state.lastStatusAt = Date.now()
    void checkStartOnLaunch(v)
    if (v.engine === 'failed' && !state.action) reportFailure(v.failedComponent, 'engine_failed', v.lastError)
    else if (!state.action) reported.clear()
    if (
      state.terminalFallback === 'install' &&
      v.serviceInstalledVersion &&
      v.serviceInstalledVersion === v.serviceAvailableVersion &&
      v.serviceState !== 'repair_required'
    ) {
      state.terminalFallback = ''
    } else if (state.terminalFallback === 'uninstall' && v.serviceState === 'not_installed') {
      state.terminalFallback = ''
    }
  }

  /** Reads the status; a request while one runs makes exactly one more read afterwards. */
  function refreshStatus(): Promise<void> {
    if (inflight) {
      rerun = true
      return inflight
    }
    inflight = (async () => {
      do {
        rerun = false
        await readStatusOnce()
      } while (rerun && !disposed)
    })().finally(() => {
      inflight = null
    })
    return inflight
  }

  function scheduleRefresh(): void {
    if (disposed) return
    const delay = Date.now() - mountedAt < Timing.fastPhaseMs ? Timing.fastRefreshMs : Timing.slowRefreshMs
    timer = setTimeout(() => {
      void refreshStatus()
      scheduleRefresh()
    }, delay)
  }

  // --- DNS-driver warning -------------------------------------------------------

  function checkDNSWarning(v: ConnectionView): void {
    if (v.engine === 'stopped') dnsKey = ''
    const key = dnsWarningKey(v)
    if (!key || key === dnsKey) return
    dnsKey = key
    const warning = (v.components ?? []).find((c) => c.name === 'dns')?.warning ?? ''
    dnsChain = dnsChain.then(async () => {
      let acknowledged = false
      try {
        acknowledged = (await call<unknown>('IsDNSDriverWarningAcknowledged', key)) === true
      } catch {
        acknowledged = false
      }
      if (acknowledged || disposed) return
      await feedback.acknowledge('DNS 驱动已自动切换', warning)
      try {
        await call('AcknowledgeDNSDriverWarning', key)
      } catch {
        // The program forgets acknowledgements at exit anyway; the page does not ask again for this key.
      }
    })
  }

  // --- start on launch ----------------------------------------------------------

  async function checkStartOnLaunch(v: ConnectionView): Promise<void> {
    if (launch.consumed || launch.busy || state.action) return
    if (v.connection !== 'online' || !v.compatible || isServiceChanging(v)) return
    if (isEngineActionBlocked(v, 'start')) return
    launch.busy = true
    try {
      let enabled: boolean
      try {
        const cfg = await call<ConfigResult>('GetConfig', state.policy)
        if (!cfg || !cfg.ok || !cfg.config) return
        const engine = (cfg.config.settings?.engine ?? {}) as Record<string, unknown>
        enabled = engine.startServiceOnAppLaunch === true
      } catch {
        return
      }
      if (disposed) return
      const current = view.value
      let decision: 'start' | 'done' | 'wait'
      if (!enabled || opts.trayError || current.engine === 'running' || current.engine === 'failed') decision = 'done'
      else if (current.engine === 'stopped') decision = launch.attempts === 0 ? 'start' : 'done'
      else decision = 'wait'
      if (decision === 'wait') {
        showProgress('engine', engineProgress(current.engine))
        return
      }
      launch.consumed = true
      if (!launch.holdsClaim) {
        try {
          launch.holdsClaim = (await call<unknown>('ClaimAppLaunchStart')) === true
        } catch {
          launch.holdsClaim = false
        }
      }
      if (decision !== 'start' || !launch.holdsClaim || state.action || disposed) return
      launch.attempts++
      const ok = await runEngineAction('start')
      if (!ok && isHandoffInProgress(view.value)) {
        launch.consumed = false
        launch.attempts = 0
      }
    } finally {
      launch.busy = false
    }
  }

  // --- engine actions -------------------------------------------------------------

  const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms))

  function canRunEngineAction(action: EngineAction): boolean {
    if (state.action) return false
    const v = view.value
    const retry = action === 'start' && isHandoffFailed(v)
    if (v.connection !== 'online' && !retry) return false
    return !isEngineActionBlocked(v, action)
  }

  /** Runs start, stop or reload; resolves true when it succeeded (a start: the service runs). */
  async function runEngineAction(action: EngineAction): Promise<boolean> {
    if (!canRunEngineAction(action)) return false
    const seq = ++actionSeq
    state.action = `engine-${action}` as RunningAction
    reported.clear()
    let succeeded = false
    try {
      if (action === 'start') {
        sendingStart = true
        showProgress('engine', startRequestProgress)
        await windowNameReady
        if (seq !== actionSeq || disposed) return false
        try {
          await call('BeginEngineStartWindow', state.windowName)
        } catch {
          // The window hook only decides about hiding later; the start goes on.
        }
      }
      const result = await call<OperationResult>('RunEngineAction', state.policy, action, engineActionKey(action))
      sendingStart = false
      if (!result || !result.ok || !result.operationId) {
        if (result?.errorCode === 'backend_handoff_retry_started') {
          feedback.toast(result.message, 'warning', 10_000)
        } else if (result?.errorCode === 'trial_preflight_failed') {
          feedback.error('服务预检未通过', result.message)
        } else {
          reportFailure(result?.failedComponent, result?.errorCode, result?.message || '服务操作未被接受')
        }
      } else {
        succeeded = await pollOperation(seq, result)
      }
    } catch {
      feedback.error('服务操作未完成', '服务操作未能完成，请查看后端状态与日志')
    } finally {
      sendingStart = false
    }
    if (seq !== actionSeq || disposed) return false
    showProgress('engine', null)
    state.action = ''
    await refreshStatus()
    if (action !== 'start') return succeeded
    await dnsChain
    succeeded = succeeded && view.value.engine === 'running'
    let hide = false
    if (succeeded) {
      try {
        hide = opts.autoMinimizeDecision ? opts.autoMinimizeDecision() : readAutoMinimizeToTray()
      } catch {
        hide = false
      }
    }
    try {
      await call('CompleteEngineStartWindow', state.windowName, hide)
    } catch {
      // Nothing to undo: the window simply stays.
    }
    return succeeded
  }

  async function pollOperation(seq: number, result: OperationResult): Promise<boolean> {
    const id = result.operationId as string
    let op = result.operation
    let polls = 0
    while ((op?.state ?? 'running') === 'running' && polls < Timing.maxPolls) {
      await sleep(Timing.pollMs)
      if (seq !== actionSeq || disposed) return false
      polls++
      const r = await call<OperationResult>('GetEngineOperation', state.policy, id)
      if (seq !== actionSeq || disposed) return false
      if (!r || !r.ok) {
        feedback.error('无法读取服务操作状态', r?.message || '无法读取服务操作状态')
        return false
      }
      if (polls % 4 === 0) void refreshStatus()
      op = r.operation ?? op
    }
    const opState = op?.state ?? 'running'
    if (opState === 'running') {
      feedback.toast('操作仍在后台运行，请查看运行状态与日志', 'warning', 10_000)
      return false
    }
    if (opState === 'failed') {
      reportFailure(op?.failedComponent || result.failedComponent, op?.errorCode, op?.detail || op?.message)
      return false
    }
    feedback.toast(op?.message || result.message || '服务操作已完成', 'success')
    return true
  }

  // --- service actions --------------------------------------------------------------

  async function runServiceAction(kind: ServiceAction, linuxLocationMode = 'auto'): Promise<void> {
    if (state.action) return
    if (kind === 'uninstall') {
      const ok = await feedback.confirm(
        '关闭开机自动启动服务',
        '关闭后仍可打开程序手动启动服务，规则和用户配置会保留。',
        '关闭开机启动',
        '取消',
        true,
      )
      if (!ok || state.action) return
    }
    state.action = kind
    reported.clear()
    const refreshSoon = setTimeout(() => void refreshStatus(), Timing.serviceRefreshDelayMs)
    try {
      const args = kind === 'install' ? [{ linuxLocationMode }] : []
      const r = await call<ActionResult>(serviceMethods[kind], ...args)
      state.actionMessage = r?.message ?? ''
      state.actionFailed = !r?.success
      if (state.actionMessage) feedback.toast(state.actionMessage, r?.success ? 'info' : 'error')
      if (kind === 'install' && r?.requiresApproval) {
        try {
          await call('OpenServiceApprovalSettings')
        } catch {
          // The message already tells the user what to approve.
        }
      }
      if (r?.errorCode === 'service_authorization_unavailable') {
        if (kind === 'install' || kind === 'uninstall') state.terminalFallback = kind
        else if (kind === 'reset') state.terminalFallback = 'uninstall'
      }
    } catch {
      state.actionMessage = '服务管理请求未能完成，请检查系统授权后重试'
      state.actionFailed = true
      feedback.toast(state.actionMessage, 'error')
    }
    if (disposed) {
      clearTimeout(refreshSoon)
      return
    }
    state.action = ''
    await refreshStatus()
  }

  // --- events and lifecycle ------------------------------------------------------------

  function handoffComplete(): void {
    if (view.value.engine !== 'running') {
      launch.consumed = false
      launch.attempts = 0
    }
    state.handoffSeq++
    void refreshStatus()
  }

  /** The window's name from the handshake ('' when the shell gave none); starts wait for it. */
  function setWindowName(name: string): void {
    state.windowName = name
    windowNameKnown()
  }

  function setPolicy(p: Policy): void {
    if (p !== 'auto' && p !== 'ipc' && p !== 'tcp') return
    state.policy = p
    writePolicy(p)
    void refreshStatus()
  }

  function start(): void {
    mountedAt = Date.now()
    void refreshStatus()
    scheduleRefresh()
    initialToastTimer = setTimeout(() => {
      if (!state.statusAnswered && toastIds.backend === 0) showProgress('backend', initialBackendProgress)
    }, Timing.initialToastMs)
  }

  function dispose(): void {
    disposed = true
    if (timer) clearTimeout(timer)
    if (initialToastTimer) clearTimeout(initialToastTimer)
    actionSeq++
  }

  return {
    view,
    state,
    online,
    start,
    dispose,
    refreshStatus,
    runEngineAction,
    canRunEngineAction,
    runServiceAction,
    setPolicy,
    setWindowName,
    handoffComplete,
    isBlocked: (action: EngineAction) => isEngineActionBlocked(view.value, action),
    reportFailure,
  }
}

export type ControlStore = ReturnType<typeof createControlStore>
