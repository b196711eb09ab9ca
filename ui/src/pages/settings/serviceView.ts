// The background service section's texts and which actions it offers, from the status.
import type { ConnectionView } from '../../bridge/records'

const stateTexts: Record<string, string> = {
  online: '后台服务在线',
  not_installed: '后台服务未安装',
  installed_offline: '后台服务已安装但离线',
  requires_approval: '等待系统批准',
  repair_required: '后台服务需要修复',
  installing: '正在安装后台服务',
  upgrading: '正在升级或修复后台服务',
  restarting: '正在重启后台服务',
  uninstalling: '正在卸载后台服务',
}

export const locationModes = [
  { value: 'auto', label: '自动选择（推荐）' },
  { value: 'usr-local', label: '兼容 SELinux 的位置' },
  { value: 'var-lib', label: '兼容只读系统的位置' },
] as const

export type LocationMode = (typeof locationModes)[number]['value']

type View = Pick<
  ConnectionView,
  | 'serviceState'
  | 'connection'
  | 'serviceInstalled'
  | 'serviceNeedsUpgrade'
  | 'serviceCanInstall'
  | 'serviceCanInstallTerminal'
  | 'serviceCanUninstallTerminal'
  | 'serviceInstalledVersion'
  | 'serviceAvailableVersion'
  | 'daemonVersion'
  | 'serviceInstalledLocation'
  | 'serviceErrorCode'
  | 'errorCode'
  | 'platform'
>

export function serviceStateText(v: View, bridgeAvailable: boolean): string {
  if (!bridgeAvailable) return '当前为浏览器预览模式'
  if (v.serviceNeedsUpgrade) return '后台服务可升级'
  if (v.connection === 'online' && !v.serviceInstalledVersion) return '临时后端在线'
  return stateTexts[v.serviceState] ?? '后台服务状态未知'
}

export function versionLine(v: View): string {
  const parts = [v.serviceInstalledVersion ? `已安装 ${v.serviceInstalledVersion}` : '未安装']
  if (v.daemonVersion) {
    parts.push(
      v.daemonVersion === v.serviceInstalledVersion ? `当前后端 ${v.daemonVersion}` : `当前临时后端 ${v.daemonVersion}`,
    )
  }
  if (v.serviceAvailableVersion) parts.push(`可用 ${v.serviceAvailableVersion}`)
  return parts.join(' · ')
}

export function isMigration(v: View, mode: LocationMode): boolean {
  return v.serviceInstalled && mode !== 'auto' && !!v.serviceInstalledLocation && mode !== v.serviceInstalledLocation
}

/** The install button's label, or '' when no install is offered. */
export function installLabel(v: View, mode: LocationMode, installing: boolean): string {
  const linux = v.platform === 'linux'
  const repair = v.serviceState === 'repair_required'
  const migrate = linux && isMigration(v, mode)
  const offered =
    v.serviceCanInstall && (v.serviceNeedsUpgrade || repair || (linux && (!v.serviceInstalled || migrate)))
  if (!offered) return ''
  if (installing) return '处理中'
  if (migrate) return '迁移后台服务'
  if (!v.serviceInstalled) return '安装后台服务'
  if (v.serviceNeedsUpgrade) return '升级服务'
  return '修复服务'
}

/** The terminal commands offered when the system could not ask for authorisation. */
export function terminalOffers(v: View, fallback: '' | 'install' | 'uninstall'): { install: boolean; uninstall: boolean } {
  const unavailable = v.serviceErrorCode === 'service_authorization_unavailable' || v.errorCode === 'service_authorization_unavailable'
  if (!unavailable && !fallback) return { install: false, uninstall: false }
  const install =
    v.serviceCanInstallTerminal &&
    (fallback === 'install' ||
      (!fallback && (v.serviceNeedsUpgrade || v.serviceState === 'not_installed' || v.serviceState === 'repair_required')))
  const uninstall = v.serviceCanUninstallTerminal && (fallback === 'uninstall' || (!fallback && v.serviceInstalled))
  return { install, uninstall }
}
