import { describe, expect, test } from 'vitest'
import { installLabel, serviceStateText, terminalOffers, versionLine } from './serviceView'

const base = {
  serviceState: 'online', connection: 'online', serviceInstalled: true, serviceNeedsUpgrade: false,
  serviceCanInstall: true, serviceCanInstallTerminal: true, serviceCanUninstallTerminal: true,
  serviceInstalledVersion: '15.0.9', serviceAvailableVersion: '15.0.9', daemonVersion: '15.0.9',
  serviceInstalledLocation: 'usr-local', platform: 'linux', message: '',
}
const notInstalled = { ...base, serviceState: 'not_installed', serviceInstalled: false, serviceInstalledVersion: '' }

describe('service section', () => {
  test.each([
    ['online', base, true, '后台服务在线'],
    ['preview', base, false, '当前为浏览器预览模式'],
    ['upgradable', { ...base, serviceNeedsUpgrade: true }, true, '后台服务可升级'],
    ['transient backend', { ...notInstalled, connection: 'online' }, true, '临时后端在线'],
    ['unknown state', { ...base, serviceState: 'weird' }, true, '后台服务状态未知'],
  ])('state text: %s', (_n, v, bridge, want) => {
    expect(serviceStateText(v, bridge)).toBe(want)
  })

  test('version line names a transient backend', () => {
    expect(versionLine({ ...notInstalled, daemonVersion: '15.1.0' })).toBe('未安装 · 当前临时后端 15.1.0 · 可用 15.0.9')
    expect(versionLine(base)).toBe('已安装 15.0.9 · 当前后端 15.0.9 · 可用 15.0.9')
  })

  test.each([
    ['nothing installed', notInstalled, 'auto', false, '安装后台服务'],
    ['installed, same place', base, 'usr-local', false, ''],
    ['installed, auto', base, 'auto', false, ''],
    ['another location', base, 'var-lib', false, '迁移后台服务'],
    ['upgrade', { ...base, serviceNeedsUpgrade: true }, 'auto', false, '升级服务'],
    ['repair', { ...base, serviceState: 'repair_required' }, 'auto', false, '修复服务'],
    ['running install', notInstalled, 'auto', true, '处理中'],
    ['not allowed', { ...notInstalled, serviceCanInstall: false }, 'auto', false, ''],
  ] as const)('install button: %s', (_n, v, mode, installing, want) => {
    expect(installLabel(v, mode, installing)).toBe(want)
  })

  test.each([
    ['no fallback, authorisation fine', notInstalled, '', { install: false, uninstall: false }],
    ['install refused for lack of an agent', notInstalled, 'install', { install: true, uninstall: false }],
    ['uninstall refused', base, 'uninstall', { install: false, uninstall: true }],
    ['status says no agent, not installed', { ...notInstalled, serviceErrorCode: 'service_authorization_unavailable' }, '',
      { install: true, uninstall: false }],
    ['status says no agent, installed', { ...base, serviceErrorCode: 'service_authorization_unavailable' }, '',
      { install: false, uninstall: true }],
    ['terminal not allowed', { ...notInstalled, serviceCanInstallTerminal: false }, 'install', { install: false, uninstall: false }],
  ] as const)('terminal commands: %s', (_n, v, fallback, want) => {
    expect(terminalOffers(v, fallback)).toEqual(want)
  })
})
