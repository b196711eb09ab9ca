// The service control's state line and the settings summary beside it.
import type { ConnectionView } from '../../bridge/records'

const engineLabels: Record<string, string> = {
  stopped: '已停止',
  starting: '启动中',
  running: '运行中',
  reloading: '重载中',
  stopping: '停止中',
  failed: '操作失败',
  unknown: '不可用',
}
export const engineLabel = (engine: string): string => engineLabels[engine] ?? engine

const serviceStateTexts: Record<string, string> = {
  online: '后端已连接',
  not_installed: '未安装',
  installed_offline: '后端未连接',
  requires_approval: '等待批准',
  repair_required: '需要修复',
  installing: '正在安装',
  upgrading: '正在升级',
  restarting: '正在重启',
  uninstalling: '正在卸载',
}
export const serviceStateText = (s: string): string => serviceStateTexts[s] ?? '未知'

export interface SummaryRow {
  label: string
  value: string
  section: string
  on: boolean
  tooltip: string
}

type Obj = Record<string, unknown>
const obj = (v: unknown): Obj => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : {})
const onOff = (v: unknown): string => (v === true ? '已开启' : '已关闭')
const text = (v: unknown): string => (typeof v === 'string' || typeof v === 'number' ? String(v) : '')

const netfilterLabels: Record<string, string> = {
  iptables: 'iptables',
  nftables: 'nftables',
  firewalld: 'firewalld',
  ufw: 'ufw / iptables',
}
const proxyModes: Record<string, string> = { off: '关闭', pac: 'PAC', global: '全局' }
const providers: [string, string][] = [
  ['akamai', 'Akamai'],
  ['cloudfront', 'CloudFront'],
  ['cloudflare', 'Cloudflare'],
  ['fastly', 'Fastly'],
]

/** The live value while running; otherwise what the service is doing. */
function live(view: ConnectionView, running: (v: ConnectionView) => string): string {
  if (view.engine === 'running') return running(view)
  return ['starting', 'reloading', 'stopping'].includes(view.engine) ? '切换中' : '未运行'
}

function dnsModeText(mode: string | undefined, linux: boolean): string {
  if (mode === 'off') return '已关闭'
  if (mode === 'enabled') return '已开启'
  if (linux && mode && netfilterLabels[mode]) return netfilterLabels[mode]
  return '状态未知'
}

export function summaryRows(
  settings: unknown,
  view: ConnectionView,
  upstreamDomains: { label?: string; domain?: string }[],
): SummaryRow[] {
  const s = obj(settings)
  const network = obj(s.network)
  const hosts = obj(s.hosts)
  const dns = obj(s.dns)
  const proxy = obj(s.proxy)
  const cdn = obj(s.cdn)
  const rules = obj(s.rules)
  const support = obj(s.support)
  const linux = view.platform === 'linux'
  const running = view.engine === 'running'
  const ip = text(network.listenIP)
  const engine = obj(s.engine)
  const http = text(engine.httpPort)
  const https = text(engine.httpsPort)

  const hostsLive = live(view, (v) => (v.activeHosts === undefined ? '状态未知' : onOff(v.activeHosts)))
  const dnsLive = live(view, (v) => dnsModeText(v.activeDNSMode, linux))
  const proxyLive = live(view, (v) => (v.activeProxyMode === undefined ? '状态未知' : onOff(v.activeProxyMode !== 'off')))
  const proxyModeLive = live(view, (v) =>
    v.activeProxyMode === undefined ? '状态未知' : (proxyModes[v.activeProxyMode] ?? v.activeProxyMode),
  )
  const dnsSaved =
    onOff(dns.enabled) +
    (dns.enabled === true && linux
      ? `（Linux Netfilter：${netfilterLabels[text(dns.netfilterMode)] ?? text(dns.netfilterMode)}）`
      : '')
  const enabledProviders = providers.filter(([k]) => obj(cdn[k]).enabled === true)
  const upstream = upstreamDomains.find((u) => u && u.domain === cdn.upstreamDomain)
  const approval = view.serviceRequiresApproval || view.serviceState === 'requires_approval'

  return [
    { label: '监听地址', value: ip, section: 'listen', on: true, tooltip: '' },
    { label: '监听端口', value: `${http} / ${https}`, section: 'listen', on: true, tooltip: '' },
    {
      label: 'Hosts 模式',
      value: hostsLive,
      section: 'hosts',
      on: running ? view.activeHosts === true : hosts.autoModify === true,
      tooltip: [
        `当前状态：${hostsLive}`,
        `已保存设置：${onOff(hosts.autoModify)}`,
        `自动备份：${onOff(hosts.autoBackup)}`,
        `备份保留：${text(hosts.backupRetention)} 个`,
      ].join('\n'),
    },
    {
      label: 'DNS 重定向模式',
      value: dnsLive,
      section: 'dns',
      on: running ? !!view.activeDNSMode && view.activeDNSMode !== 'off' : dns.enabled === true,
      tooltip: [
        `当前状态：${dnsLive}`,
        `已保存设置：${dnsSaved}`,
        `CDN 优选重定向：${onOff(dns.cdnRedirect)}`,
        `自定义 hosts：${onOff(dns.customHosts)}`,
        `查询日志：${onOff(dns.queryLog)}`,
        `TTL：${text(dns.ttl)} 秒`,
      ].join('\n'),
    },
    {
      label: '系统代理模式',
      value: proxyLive,
      section: 'proxy',
      on: running ? !!view.activeProxyMode && view.activeProxyMode !== 'off' : proxy.autoModify === true,
      tooltip: [
        `当前状态：${proxyLive}`,
        `已保存设置：${onOff(proxy.autoModify)}`,
        `代理方式：${proxyModes[text(proxy.mode)] ?? text(proxy.mode)}`,
        `HTTP 代理：${ip}:${http}`,
        `PAC 地址：http://${ip}:${http}/pac.txt?NBR`,
      ].join('\n'),
    },
    {
      label: '代理方式',
      value: proxyModeLive,
      section: 'proxy',
      on: running && !!view.activeProxyMode && view.activeProxyMode !== 'off',
      tooltip: [`当前运行：${proxyModeLive}`, `已保存设置：${proxyModes[text(proxy.mode)] ?? text(proxy.mode)}`].join('\n'),
    },
    {
      label: 'CDN 优选',
      value: enabledProviders.length ? `${enabledProviders.length} 个提供商` : '已关闭',
      section: 'cdn',
      on: enabledProviders.length > 0,
      tooltip: [
        ...(enabledProviders.length
          ? enabledProviders.map(([k, name]) => {
              const ips = obj(cdn[k]).optimalIPv4
              return `${name}：${Array.isArray(ips) ? ips.length : 0} 个优选 IP`
            })
          : ['未启用 CDN 提供商']),
        `总限速：${text(cdn.rateLimitMbps)} Mbps`,
      ].join('\n'),
    },
    {
      label: '开机启动服务',
      value: approval ? '等待批准' : onOff(view.serviceInstalled),
      section: 'startup',
      on: !approval && view.serviceInstalled,
      tooltip: '',
    },
    { label: '自动更新', value: onOff(rules.autoUpdate), section: 'features', on: rules.autoUpdate === true, tooltip: '' },
    { label: '上游域名', value: upstream?.label || '当前线路', section: 'cdn', on: true, tooltip: '' },
    { label: '支持开发', value: onOff(support.enabled), section: 'support', on: support.enabled === true, tooltip: '' },
  ]
}
