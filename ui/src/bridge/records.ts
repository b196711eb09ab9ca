// Records the program sends to the page, with the keys it writes. Unsigned 64-bit
// fields are U64 (number, or BigInt above 2^53).
import type { U64 } from './json64'

export type Policy = 'auto' | 'ipc' | 'tcp'

export interface ComponentStatus {
  name: string
  state: string
  message?: string
  detail?: string
  warning?: string
  warningId?: string
}

export interface TrialStatus {
  state: string
  checkedRevision?: U64
  currentRevision?: U64
  checkedAt?: string
  failedComponent?: string
  errorCode?: string
  detail?: string
  message: string
}

export interface ConnectionView {
  serviceState: string
  connection: string
  transport: string
  fallback: boolean
  compatible: boolean
  apiVersion: string
  daemonVersion: string
  platform: string
  architecture: string
  dnsRedirectAvailable: boolean
  dnsUpstreamAvailable: boolean
  h2ExtendedConnectAvailable: boolean
  connectionMonitorAvailable: boolean
  engine: string
  generation: U64
  currentOperation?: string
  configRevision?: U64
  reloadRequired: boolean
  activeHosts?: boolean
  activeDNSMode?: string
  dnsCache?: { usedBytes: U64; totalBytes: number }
  activeProxyMode?: string
  lastError?: string
  failedComponent?: string
  components: ComponentStatus[] | null
  trial: TrialStatus
  errorCode?: string
  message: string
  transports: { kind: string; available: boolean; errorCode?: string }[] | null
  serviceManager: string
  serviceInstalled: boolean
  serviceAvailableVersion?: string
  serviceInstalledVersion?: string
  serviceNeedsUpgrade: boolean
  serviceOperation?: string
  serviceOperationId?: string
  serviceOperationPhase?: string
  serviceOperationCancelable: boolean
  serviceOperationMessage?: string
  serviceCanInstall: boolean
  serviceCanUninstall: boolean
  serviceCanInstallTerminal: boolean
  serviceCanUninstallTerminal: boolean
  serviceRequiresApproval: boolean
  serviceStartupDelaySeconds?: number
  serviceInstalledLocation?: string
  serviceRecommendedLocation?: string
  serviceLocationReasonCode?: string
  serviceLocationReason?: string
  serviceCanChangeLocation: boolean
  serviceErrorCode?: string
  serviceMessage: string
}

export interface Operation {
  id: string
  action: string
  state: string
  startedAt: string
  finishedAt?: string
  configRevision?: U64
  failedComponent?: string
  errorCode?: string
  message: string
  detail?: string
  recovered: boolean
  noop: boolean
}

export interface OperationResult {
  ok: boolean
  errorCode?: string
  message: string
  failedComponent?: string
  operationId?: string
  operation?: Operation
}

export interface ActionResult {
  success: boolean
  state?: string
  requiresApproval?: boolean
  errorCode?: string
  message: string
}

export interface ConfigResult {
  ok: boolean
  conflict?: boolean
  errorCode?: string
  message: string
  config?: { schemaVersion?: number; revision: U64; settings: Record<string, unknown> } | null
}

export interface RuleView {
  id: string
  title?: string
  iconData?: string
  requiresECH?: boolean
  supportsQUIC?: boolean
}

export interface RulesResult {
  ok: boolean
  errorCode?: string
  message: string
  revision?: U64
  enabled?: string[] | null
  quicEnabled?: string[] | null
  rules?: RuleView[] | null
}

export interface UpdateStatus {
  success: boolean
  available: boolean
  automatic?: boolean
  currentVersion?: string
  latestVersion?: string
  platform?: string
  arch?: string
  downloadUrl?: string
  releaseUrl?: string
  errorCode?: string
  message?: string
  lastUpdateState?: string
  lastUpdateMessage?: string
}

export interface LogEntry {
  cursor: U64
  time: string
  level: string
  component?: string
  event?: string
  message: string
  fields?: Record<string, unknown>
  operationId?: string
}

export interface LogStreamEvent {
  type: string
  entry?: LogEntry
  cursor?: U64
  earliestCursor?: U64
  time?: string
}

export interface LogBatch {
  state: string
  events?: LogStreamEvent[] | null
  errorCode?: string
  message?: string
}

export interface ConnectionBatch {
  state: string
  reset: boolean
  epoch?: string
  trafficGeneration: U64
  uploadTotalBytes: U64
  downloadTotalBytes: U64
  cursor: U64
  activeCount: number
  recentCount: number
  untrackedActive: number
  upserts?: ForwardConnection[] | null
  removed?: string[] | null
  errorCode?: string
  message?: string
}

export interface TrafficRecord {
  epoch: string
  cursor: U64
  sampledAt: U64
  trafficGeneration: U64
  uploadTotalBytes: U64
  downloadTotalBytes: U64
}

export interface ConnectionRuleRef {
  id: string
  title: string
}

export interface ForwardConnection {
  id: string
  kind: string
  state: string
  hostname: string
  target: string
  matchedRules: ConnectionRuleRef[] | null
  matchedRuleCount: number
  sourceAddress: string
  startedAt: string
  endedAt?: string
  uploadBytes: U64
  downloadBytes: U64
  uploadBytesPerSecond: U64
  downloadBytesPerSecond: U64
}

export interface ConnectionDisconnectResult {
  ok: boolean
  errorCode?: string
  message: string
  session?: ForwardConnection
}

export interface ConnectionDisconnectAllResult {
  ok: boolean
  errorCode?: string
  message: string
  accepted?: number
  sessions?: ForwardConnection[] | null
  untrackedActive?: number
}

export interface DiagnosticsBundle {
  ok: boolean
  errorCode?: string
  message: string
  cancelled?: boolean
  savedPath?: string
  fileName?: string
}

export interface DirectoryActionResult {
  success: boolean
  errorCode?: string
  message: string
  path?: string
}

export interface TerminalCommandResult {
  success: boolean
  command?: string
  errorCode?: string
  message: string
}

export interface UIStartupResult {
  success: boolean
  state?: string
  manager?: string
  errorCode?: string
  message: string
  startupHidden?: boolean
  startupDelaySeconds?: number
}

export interface CertificateResult {
  ok: boolean
  errorCode?: string
  message: string
  status?: Record<string, unknown> | null
}
