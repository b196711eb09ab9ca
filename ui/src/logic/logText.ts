// Texts of a log row and of the detail dialog. Everything here is plain text;
// the templates interpolate it, so daemon text never becomes markup.
import { stringifyJson } from '../bridge/json64'
import type { LogEntry } from '../bridge/records'
import { scaledBytes } from './byteUnits'
import { ownEntry } from './ownKey'

export const levelOptions = [
  { value: 'all', label: '全部等级' },
  { value: 'DEBUG', label: '调试' },
  { value: 'INFO', label: '信息' },
  { value: 'WARN', label: '警告' },
  { value: 'ERROR', label: '错误' },
] as const

const levelLabels: Record<string, string> = { DEBUG: '调试', INFO: '信息', WARN: '警告', ERROR: '错误' }

const streamStateLabels: Record<string, string> = { live: '实时', connecting: '连接中', reconnecting: '重连中', offline: '离线' }

export function streamStateLabel(state: string): string {
  return ownEntry(streamStateLabels, state) ?? '未知'
}

const eventLabels: Record<string, string> = {
  cdn_benchmark_started: 'CDN 自动测速开始',
  cdn_benchmark_completed: 'CDN 自动测速完成',
  cdn_benchmark_batch_started: 'CDN 分批测速开始',
  cdn_benchmark_batch_completed: 'CDN 分批测速完成',
  cdn_benchmark_result: 'CDN 测速结果',
  cdn_benchmark_failed: 'CDN 自动测速失败',
  cdn_benchmark_cache_reused: '复用 CDN 优选缓存',
  cdn_benchmark_cache_fallback: 'CDN 测速回退旧缓存',
  cdn_automation_health_started: 'CDN 定时健康检查开始',
  cdn_automation_health_completed: 'CDN 定时健康检查完成',
  cdn_automation_health_failed: 'CDN 定时健康检查未达标',
  cdn_automation_health_pruned: 'CDN 健康检查已剔除失败 IP',
  cdn_automation_health_apply_failed: 'CDN 健康检查结果应用失败',
  cdn_automation_health_reset: 'CDN 健康检查倒计时已重置',
  cdn_automation_benchmark_triggered: 'CDN 已触发完整重新优选',
  cdn_automation_benchmark_started: 'CDN 定时完整优选开始',
  cdn_automation_benchmark_completed: 'CDN 定时完整优选完成',
  cdn_automation_benchmark_failed: 'CDN 定时完整优选失败',
  cdn_automation_result_retained: 'CDN 继续保留当前优选 IP',
  engine_operation_started: '服务操作开始',
  engine_operation_finished: '服务操作完成',
  engine_auto_recovery_started: '服务自动恢复开始',
  engine_auto_recovery_exhausted: '服务自动恢复失败',
  control_ready: '控制面已就绪',
  control_stopping: '控制面正在停止',
  caddy_validate_output: 'Caddy 预检输出',
  caddy_validate_succeeded: 'Caddy 预检通过',
  caddy_validate_failed: 'Caddy 预检失败',
  caddy_validate_cold_start_retry: 'Caddy 冷启动预检重试',
  certificate_issued: '动态叶证书签发完成',
  process_output: '进程输出',
  dns_query: 'DNS 查询',
  dns_upstream_response: 'DNS 上游解析结果',
  dns_upstream_query_failed: 'DNS 上游查询失败',
  dns_driver_vanguard_fallback: 'Vanguard 冲突，DNS 驱动已切换',
  dns_driver_conflict_check_failed: 'Vanguard 服务查询失败',
  dns_driver_conflict_stop_failed: '停止冲突 DNS 驱动失败',
  dns_query_redirected: 'DNS 查询已重定向',
  dns_custom_hosts_hit: '自定义 DNS hosts 命中',
  dns_cdn_response_rewritten: 'DNS CDN 优选',
  dns_cdn_response_blocked: 'DNS CDN 优选已阻止',
  http_proxy_request: 'HTTP 代理请求',
  http_connect_established: 'CONNECT 代理已建立',
  rules_update_check_started: '规则更新检查开始',
  rules_update_check_finished: '规则更新检查完成',
  rules_update_check_failed: '规则更新检查失败',
}

const valueLabels: Record<string, string> = {
  start: '启动', stop: '停止', reload: '重载', running: '运行中', stopped: '已停止', starting: '正在启动',
  stopping: '正在停止', reloading: '正在重载', failed: '失败', succeeded: '成功', pending: '等待中', direct: '直连',
  redirect: 'CDN 优选', caddy: 'Caddy', ech: 'ECH', stdout: '标准输出', stderr: '错误输出', windivert: 'WinDivert',
  nfqueue: 'NFQUEUE', pf: 'PF', akamai: 'Akamai', cloudfront: 'CloudFront', cloudflare: 'Cloudflare', fastly: 'Fastly',
  initial: '首次优选', scheduled: '定时间隔到期', retry: '失败重试', health_failure_threshold: '连续健康检查失败',
  standard_benchmark: '手动或启动测速', scheduled_automation: '定时自动检测',
}

const fieldLabels: Record<string, string> = {
  host: '主机', domain: '域名', queryType: '查询类型', rcode: '响应码', answers: '应答', answerCount: '应答数',
  code: '代码', clientSubnet: '客户端子网', typeCode: '类型代码', source: '来源', issuer: '签发者', renewed: '已续签',
  expiresAt: '有效至', caddyLogger: 'Caddy 日志器', original: '原始地址', target: '目标', aliases: '别名', action: '操作',
  route: '路由', provider: '服务商', group: '分组', ipv4: 'IPv4', optimalIPv4: '优选 IP', throughputMbps: '速度',
  latencyMillis: '延迟', address: '地址', upstream: '上游 DNS 服务器', backend: '后端', stream: '输出流', method: '方法',
  port: '端口', queue: '队列', priority: '优先级', status: '状态码', state: '状态', engineState: '服务状态',
  operationState: '操作状态', revision: '配置版本', generation: '代次', version: '版本', tested: '已测试',
  reachable: '可达', percentilePoolSize: '分位候选池', selectedCandidates: '入选候选', batchIndex: '批次',
  batchCount: '批次总数', batchSize: '批次大小', certificateSucceeded: '证书校验成功', throughputSucceeded: '测速成功',
  succeeded: '成功数', healthyIPs: '健康 IP', failedIPs: '失败 IP', removedIPs: '已剔除 IP', remainingIPs: '剩余 IP',
  failedGroups: '失败分组', minHealthyIPs: '最少健康 IP', consecutiveFailures: '连续失败次数',
  failureThreshold: '失败阈值', retryIntervalMinutes: '重试间隔', reason: '原因', resultRetained: '保留结果',
  resultCount: '结果数', currentThroughputMbps: '当前速度', candidateThroughputMbps: '候选速度',
  minImprovementPercent: '最小提升', lastHealthCheckAt: '上次健康检查', attempts: '尝试次数', attempt: '第几次尝试',
  count: '数量', profileCount: '配置数', targetCount: '目标数', routeCount: '路由数', enabledCount: '启用数',
  records: '记录', pid: '进程 ID', size: '大小', lastBenchmarkAt: '上次测速', recovered: '已恢复', redirected: '已重定向',
  truncated: '已截断', invalidUTF8: '含无效 UTF-8', output: '输出', elapsedMillis: '耗时', retryDelayMillis: '重试延迟',
  timedOut: '已超时', exitCode: '退出码', netfilter: 'Netfilter', health: '健康状态', error: '错误', message: '消息',
  url: '地址', slot: '槽位', sha256: 'SHA-256',
}

const displayOrder = [
  'host', 'domain', 'queryType', 'rcode', 'upstream', 'answers', 'answerCount', 'source', 'issuer', 'renewed',
  'expiresAt', 'original', 'target', 'aliases', 'action', 'route', 'provider', 'group', 'ipv4', 'optimalIPv4',
  'throughputMbps', 'latencyMillis', 'address', 'reason', 'healthyIPs', 'failedIPs', 'removedIPs', 'remainingIPs',
  'failedGroups', 'minHealthyIPs', 'tested', 'reachable', 'percentilePoolSize', 'selectedCandidates', 'batchIndex',
  'batchCount', 'batchSize', 'certificateSucceeded', 'throughputSucceeded', 'consecutiveFailures', 'failureThreshold',
  'status', 'state', 'revision', 'output', 'elapsedMillis', 'retryDelayMillis', 'timedOut', 'exitCode', 'error',
]
const orderIndex = new Map(displayOrder.map((k, i) => [k, i]))
const previewSkipped = new Set(['event', 'component', 'operationId', 'message'])

/** "dnsQueryRedirected" and "dns_query-redirected" both become "dns Query Redirected"-style words. */
export function humanise(name: string): string {
  return name
    .replace(/([a-z0-9])([A-Z])/g, '$1 $2')
    .replace(/[_-]+/g, ' ')
    .trim()
}

export function levelLabel(level: string | undefined): string {
  const l = (level ?? '').trim()
  if (!l) return '未知'
  return ownEntry(levelLabels, l.toUpperCase()) ?? l
}

export function fieldLabel(key: string): string {
  return ownEntry(fieldLabels, key) ?? humanise(key)
}

export function eventLabel(e: LogEntry): string {
  const ev = typeof e.event === 'string' ? e.event : ''
  const label = ownEntry(eventLabels, ev)
  if (label !== undefined) return label
  const msg = typeof e.message === 'string' ? e.message.trim() : ''
  if (msg) return msg
  const h = humanise(ev)
  return h || '普通消息'
}

export function messageText(e: LogEntry): string {
  const msg = typeof e.message === 'string' ? e.message.trim() : ''
  return msg && msg !== eventLabel(e) ? msg : ''
}

/** JSON text of a daemon value; 64-bit integers stay exact. */
export function jsonText(v: unknown, indent?: number): string {
  try {
    return stringifyJson(v, indent)
  } catch {
    return ''
  }
}

function pad(n: number): string {
  return String(n).padStart(2, '0')
}

export function localTime(d: Date): string {
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`
}

export function localDateTime(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${localTime(d)}`
}

function parseTime(t: unknown): Date | null {
  if (typeof t !== 'string' || !t) return null
  const ms = Date.parse(t)
  return Number.isFinite(ms) ? new Date(ms) : null
}

export function timeText(e: LogEntry): string {
  const d = parseTime(e.time)
  return d ? localTime(d) : '—'
}

export function dateTimeText(t: unknown): string {
  const d = parseTime(t)
  return d ? localDateTime(d) : '—'
}

function sizeText(n: number): string {
  return scaledBytes(n, ['B', 'KiB', 'MiB'], Infinity)
}

function cut(s: string): string {
  return s.length > 96 ? `${s.slice(0, 93)}...` : s
}

function isEmpty(v: unknown): boolean {
  return v === undefined || v === null || v === '' || (Array.isArray(v) && v.length === 0)
}

function asNumber(v: unknown): number | null {
  if (typeof v === 'number' && Number.isFinite(v)) return v
  if (typeof v === 'bigint') return Number(v)
  if (typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v))) return Number(v)
  return null
}

function plainValue(v: unknown): string {
  if (isEmpty(v)) return '—'
  if (typeof v === 'boolean') return v ? '是' : '否'
  if (typeof v === 'string') return ownEntry(valueLabels, v.toLowerCase()) ?? v
  if (typeof v === 'number' || typeof v === 'bigint') return String(v)
  if (Array.isArray(v)) return v.map(plainValue).join('、')
  return jsonText(v)
}

/** A field value as shown in the preview and the dialog; long texts are cut. */
export function valueText(key: string, v: unknown): string {
  return cut(fullValueText(key, v))
}

function fullValueText(key: string, v: unknown): string {
  if (isEmpty(v)) return '—'
  const n = asNumber(v)
  switch (key) {
    case 'throughputMbps':
    case 'currentThroughputMbps':
    case 'candidateThroughputMbps':
      if (n !== null) return `${n.toFixed(2)} Mbps`
      break
    case 'latencyMillis':
    case 'elapsedMillis':
    case 'retryDelayMillis':
      if (n !== null) return `${n} ms`
      break
    case 'minImprovementPercent':
      if (n !== null) return `${n}%`
      break
    case 'retryIntervalMinutes':
      if (n !== null) return `${n} 分钟`
      break
    case 'size':
      if (n !== null) return sizeText(n)
      break
    case 'lastBenchmarkAt':
    case 'lastHealthCheckAt':
      if (n !== null && n > 0) return localDateTime(new Date(n * 1000))
      break
    case 'expiresAt': {
      const d = parseTime(v)
      if (d) return localDateTime(d)
      break
    }
  }
  return plainValue(v)
}

/** Field keys in display order: the known order first, then the rest as received. */
export function orderedFieldKeys(fields: Record<string, unknown> | undefined): string[] {
  if (!fields || typeof fields !== 'object') return []
  const keys = Object.keys(fields)
  const known = keys.filter((k) => orderIndex.has(k)).sort((a, b) => orderIndex.get(a)! - orderIndex.get(b)!)
  return known.concat(keys.filter((k) => !orderIndex.has(k)))
}

export function fieldPreview(e: LogEntry): string {
  const parts: string[] = []
  for (const k of orderedFieldKeys(e.fields)) {
    if (parts.length >= 8) break
    if (previewSkipped.has(k)) continue
    const v = e.fields![k]
    if (isEmpty(v)) continue
    parts.push(`${fieldLabel(k)}：${valueText(k, v)}`)
  }
  return parts.join(' · ')
}

export interface RowText {
  time: string
  level: string
  levelClass: string
  title: string
  message: string
  preview: string
  tooltip: string
}

const rowCache = new WeakMap<LogEntry, RowText>()

export function rowText(e: LogEntry): RowText {
  let r = rowCache.get(e)
  if (r) return r
  const title = eventLabel(e)
  const message = messageText(e)
  const preview = fieldPreview(e)
  const lvl = typeof e.level === 'string' ? e.level.trim().toUpperCase() : ''
  r = {
    time: timeText(e),
    level: levelLabel(e.level),
    levelClass: `level-${ownEntry(levelLabels, lvl) ? lvl.toLowerCase() : 'other'}`,
    title,
    message,
    preview,
    tooltip: [title, message, preview].filter((t) => t).join(' · '),
  }
  rowCache.set(e, r)
  return r
}

/** The dialog's normalised text followed by the raw record. */
export function detailText(e: LogEntry): string {
  const lines = [
    '规范化内容',
    `时间：${dateTimeText(e.time)}`,
    `等级：${levelLabel(e.level)}`,
    `事件：${eventLabel(e)}`,
  ]
  const msg = typeof e.message === 'string' ? e.message.trim() : ''
  if (msg) lines.push(`消息：${msg}`)
  if (e.component) lines.push(`组件：${e.component}`)
  if (e.operationId) lines.push(`操作 ID：${e.operationId}`)
  for (const k of orderedFieldKeys(e.fields)) {
    const v = e.fields![k]
    if (k === 'answers' && Array.isArray(v)) {
      lines.push(`${fieldLabel(k)}：`)
      for (const a of v) lines.push(plainValue(a))
    } else lines.push(`${fieldLabel(k)}：${fullValueText(k, v)}`)
  }
  lines.push('', '原始数据', jsonText(e, 2))
  return lines.join('\n')
}

/** Every text a search term may match, in lower case. */
export function searchTexts(e: LogEntry): string[] {
  const t = rowText(e)
  return [
    e.message,
    e.component,
    e.event,
    e.operationId,
    e.level,
    t.title,
    t.preview,
    e.fields ? jsonText(e.fields) : '',
  ]
    .filter((s): s is string => typeof s === 'string' && s !== '')
    .map((s) => s.toLowerCase())
}
