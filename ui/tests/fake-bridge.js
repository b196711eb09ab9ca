// A stand-in for the desktop shell's bridge, for page tests. It must stay one
// self-contained function: Playwright ships its source text into the page.
//
// Answers come from scripted specs per method:
//   value            answered as the result (JSON)
//   {$raw: text}     result written verbatim into the reply (exact 64-bit values)
//   {$error: text}   the call is rejected with that text
//   {$hold: true, then: spec}  the call waits until release(method)
//   {$queue: [...]}  one spec per call, the last one repeats
//   {$delay: ms, then: spec}   answered after a timer (follows the page clock)
export function installFakeBridge(options) {
  const opts = options || {}
  const defaults = {
    GetStatus: { serviceState: 'online', connection: 'online', transport: 'ipc', compatible: true,
      daemonVersion: '15.0.9', platform: 'linux', engine: 'stopped', generation: 1,
      components: [], trial: { state: 'inactive', message: 'V15 服务通道未启用' }, message: '控制面已连接',
      transports: [], serviceManager: 'systemd', serviceInstalled: true, serviceMessage: '' },
    GetConfig: { ok: true, conflict: false, message: '', config: { schemaVersion: 1, revision: 1,
      settings: { engine: { startServiceOnAppLaunch: false } } } },
    GetRules: { ok: true, message: '', revision: 1, enabled: ['a'], quicEnabled: [],
      rules: [{ id: 'a', title: 'A' }, { id: 'b', title: 'B' }] },
    GetApplicationUpdateStatus: { success: true, available: false, automatic: false,
      currentVersion: '15.0.9', platform: 'linux', arch: 'amd64', message: '' },
    StartLogStream: { state: 'online', events: null },
    StartConnectionStream: { state: 'online', reset: true, trafficGeneration: 1, uploadTotalBytes: 0,
      downloadTotalBytes: 0, cursor: 0, activeCount: 0, recentCount: 0, untrackedActive: 0 },
    ClaimAppLaunchStart: true,
    IsDNSDriverWarningAcknowledged: false,
    WindowName: 'main',
    WindowIsMaximised: false,
    WindowGetSize: { width: 1120, height: 760 },
    WindowGetPosition: { x: 80, y: 60 },
    ClipboardGetText: '',
    SystemInformation: { id: 'debian', name: 'Debian GNU/Linux', branding: 'Debian GNU/Linux 12 (bookworm)' },
  }
  const nullMethods = ['RunEngineAction', 'GetEngineOperation', 'BeginEngineStartWindow',
    'CompleteEngineStartWindow', 'CompleteWindowStartup', 'SetReleaseWebviewOnTray', 'SetAutoMinimizeToTray',
    'AcknowledgeDNSDriverWarning', 'InstallService', 'RestartService', 'ResetServiceInstallation',
    'StopServiceAndQuit', 'UninstallService', 'OpenServiceApprovalSettings', 'OpenAboutLink',
    'SetLogStreamVisible', 'SetConnectionStreamVisible', 'WindowMinimise', 'WindowToggleMaximise',
    'WindowClose', 'WindowStartDrag', 'WindowSetSize', 'WindowSetPosition', 'WindowSetZoom', 'WindowCentre',
    'ApplicationQuit', 'ClipboardSetText', 'DisconnectConnection', 'DisconnectAllConnections', 'ExportDiagnostics',
    'SaveConfig']
  // The service page's rule methods: a saved selection echoes back, the rest answer plainly.
  const serviceDefaults = {
    SaveRules: { ok: true, message: '', revision: 2, enabled: ['a'], quicEnabled: [] },
    ReloadRules: { ok: true, message: '规则文件已重新加载', revision: 1, enabled: ['a'], quicEnabled: [], rules: [] },
    GetRuleUpdateStatus: { ok: true, message: '', status: { packaged: { version: '1765789200', sha256: 'p' } } },
    UpdateRuleCatalog: { ok: true, message: '规则已是最新', update: {} },
    ActivateRuleCatalog: { ok: true, message: '规则已更新' },
    RollbackRuleCatalog: { ok: true, message: '规则已回滚' },
  }
  // The settings and about pages.
  const settingsDefaults = {
    GetCertificateStatus: { ok: true, message: '', status: { generated: true, trusted: 'trusted',
      expiresAt: '2028-03-01T00:00:00Z', fingerprintSHA256: 'ab'.repeat(32), trustStores: [{ name: 'nss', state: 'trusted' }] } },
    GetUIStartupStatus: { success: true, state: 'disabled', manager: 'XDG Autostart', message: '前端不会在桌面登录后自动启动' },
    SetUIStartup: { success: true, state: 'enabled', manager: 'XDG Autostart', message: '已启用登录后启动前端；后台服务设置保持不变' },
    GetServiceTerminalCommand: { success: true, command: "sudo '/opt/nimbarra/nbr-service-installer' install --location auto", message: '' },
    GetCDNBenchmarkProgress: { ok: true, message: '', progress: { active: false, phase: '' } },
    OpenUserConfigDirectory: { success: true, message: '' },
    OpenApplicationUpdateLocation: { success: true, message: '已请求打开更新文件所在位置' },
  }
  const specs = {}
  const queues = {}
  for (const m of nullMethods) specs[m] = null
  Object.assign(specs, settingsDefaults, defaults, serviceDefaults, opts.results || {})
  const calls = []
  const held = []

  const target = opts.target || window
  const native = {
    post(text) {
      const msg = JSON.parse(text)
      calls.push({ method: msg.method, args: msg.args, text })
      answer(msg, nextSpec(msg.method))
    },
    onReply: null,
    onEvent: null,
    exposeFrameForTests: true,
  }

  function nextSpec(method) {
    if (!(method in specs)) return { $error: 'unknown method ' + method }
    const spec = specs[method]
    if (spec && typeof spec === 'object' && Array.isArray(spec.$queue)) {
      const i = queues[method] || 0
      queues[method] = i + 1
      return spec.$queue[Math.min(i, spec.$queue.length - 1)]
    }
    return spec
  }

  function reply(text) {
    if (typeof native.onReply === 'function') native.onReply(text)
  }

  function answer(msg, spec) {
    if (spec && typeof spec === 'object') {
      if (spec.$hold) {
        held.push(msg)
        return
      }
      if (typeof spec.$delay === 'number') {
        setTimeout(() => answer(msg, spec.then === undefined ? null : spec.then), spec.$delay)
        return
      }
    }
    Promise.resolve().then(() => {
      if (spec && typeof spec === 'object' && typeof spec.$error === 'string') {
        reply(JSON.stringify({ id: msg.id, ok: false, error: spec.$error }))
      } else if (spec && typeof spec === 'object' && typeof spec.$raw === 'string') {
        reply('{"id":' + msg.id + ',"ok":true,"result":' + spec.$raw + '}')
      } else {
        reply(JSON.stringify({ id: msg.id, ok: true, result: spec === undefined ? null : spec }))
      }
    })
  }

  const fake = {
    native,
    calls,
    set(method, spec) {
      specs[method] = spec
      queues[method] = 0
    },
    /** Answers every held call of the method, with a spec or the method's next spec. */
    release(method, spec) {
      for (let i = 0; i < held.length; ) {
        if (held[i].method === method) {
          const msg = held.splice(i, 1)[0]
          answer(msg, spec !== undefined ? spec : releasedSpec(method))
        } else i++
      }
    },
    heldCount(method) {
      return held.filter((m) => m.method === method).length
    },
    count(method) {
      return calls.filter((c) => c.method === method).length
    },
    argsOf(method) {
      return calls.filter((c) => c.method === method).map((c) => c.args)
    },
    emit(name, data) {
      const text = typeof data === 'object' && data !== null && typeof data.$raw === 'string'
        ? '{"name":' + JSON.stringify(name) + ',"data":' + data.$raw + '}'
        : JSON.stringify({ name, data })
      if (typeof native.onEvent === 'function') native.onEvent(text)
    },
  }

  function releasedSpec(method) {
    const spec = specs[method]
    return spec && typeof spec === 'object' && spec.$hold ? spec.then === undefined ? null : spec.then : spec
  }

  if (!opts.detached) {
    target.nbrBridge = native
    target.__fake = fake
  }
  return fake
}
