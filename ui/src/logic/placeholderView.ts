import type { ConnectionView } from '../bridge/records'

export const connectingMessage = '正在连接后端'

/** The view shown before the first status answer and whenever the read fails. */
export function placeholderView(message: string = connectingMessage): ConnectionView {
  return {
    serviceState: 'repair_required',
    connection: 'offline',
    transport: 'none',
    fallback: false,
    compatible: false,
    apiVersion: '',
    daemonVersion: '',
    platform: '',
    architecture: '',
    dnsRedirectAvailable: true,
    dnsUpstreamAvailable: false,
    h2ExtendedConnectAvailable: false,
    connectionMonitorAvailable: false,
    engine: 'unknown',
    generation: 0,
    reloadRequired: false,
    components: [],
    trial: { state: 'inactive', message: 'V15 服务通道未启用' },
    errorCode: 'bridge_unavailable',
    message,
    transports: [],
    serviceManager: '',
    serviceInstalled: false,
    serviceNeedsUpgrade: false,
    serviceOperationCancelable: false,
    serviceCanInstall: false,
    serviceCanUninstall: false,
    serviceCanInstallTerminal: false,
    serviceCanUninstallTerminal: false,
    serviceRequiresApproval: false,
    serviceCanChangeLocation: false,
    serviceMessage: '',
  }
}

/** Accepts an answer as a view only when it has the fields the frame relies on. */
export function asConnectionView(v: unknown): ConnectionView | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null
  const r = v as Record<string, unknown>
  if (typeof r.serviceState !== 'string' || typeof r.connection !== 'string' || typeof r.engine !== 'string') return null
  const view = v as ConnectionView
  if (typeof view.message !== 'string') view.message = ''
  if (!view.trial || typeof view.trial !== 'object') view.trial = { state: 'inactive', message: '' }
  return view
}
