// The controls of one CDN provider's detail view, in display order.
export type FieldKind = 'toggle' | 'number' | 'text' | 'select'

export interface ProviderField {
  path: string
  label: string
  kind: FieldKind
  options?: { value: string; label: string }[]
  only?: string
}

export const providerFields: { title: string; fields: ProviderField[] }[] = [
  {
    title: '测速',
    fields: [
      { path: 'startupBenchmarkEnabled', label: '启动时测速', kind: 'toggle' },
      { path: 'startupBenchmarkCache', label: '启动时优先使用上次结果', kind: 'toggle' },
      { path: 'forceQUIC', label: '强制 QUIC', kind: 'toggle', only: 'cloudflare' },
      {
        path: 'benchmark.mode',
        label: '候选选择方式',
        kind: 'select',
        options: [
          { value: 'latency', label: '按延迟' },
          { value: 'random_percentile', label: '随机百分比区间' },
        ],
      },
      { path: 'benchmark.randomPercentStart', label: '随机百分比区间起点', kind: 'number' },
      { path: 'benchmark.randomPercentEnd', label: '随机百分比区间终点', kind: 'number' },
      { path: 'benchmark.randomizeIPv4', label: '随机化 IPv4 地址', kind: 'toggle' },
      { path: 'benchmark.candidateLimit', label: '参与后续检测数量', kind: 'number' },
      { path: 'benchmark.benchmarkBatchSize', label: '单批测速上限', kind: 'number' },
      { path: 'benchmark.speedConcurrency', label: '下载并发数', kind: 'number' },
      { path: 'benchmark.minThroughputMbps', label: '最低速率（Mbps）', kind: 'number' },
      { path: 'benchmark.resultLimit', label: '保留 IP 数量', kind: 'number' },
    ],
  },
  {
    title: '定时检测',
    fields: [
      { path: 'automation.enabled', label: '启用定时检测', kind: 'toggle' },
      { path: 'automation.healthIntervalMinutes', label: '健康检查间隔（分钟）', kind: 'number' },
      { path: 'automation.fullIntervalHours', label: '完整优选间隔（小时）', kind: 'number' },
      { path: 'automation.windowEnabled', label: '只在运行时段内优选', kind: 'toggle' },
      { path: 'automation.windowStart', label: '运行时段开始（HH:MM）', kind: 'text' },
      { path: 'automation.windowEnd', label: '运行时段结束（HH:MM）', kind: 'text' },
      { path: 'automation.certificateMinDays', label: '证书有效期（天）', kind: 'number' },
      { path: 'automation.connectTimeoutSeconds', label: '连接超时（秒）', kind: 'number' },
      { path: 'automation.maxLatencyMillis', label: '最大延迟（毫秒）', kind: 'number' },
      { path: 'automation.minHealthyIPs', label: '最低健康 IP 数量', kind: 'number' },
      { path: 'automation.failureThreshold', label: '连续失败次数', kind: 'number' },
      { path: 'automation.rateLimitMbps', label: '测速总限速（Mbps）', kind: 'number' },
      { path: 'automation.sampleDurationSeconds', label: '下载取样时长（秒）', kind: 'number' },
      { path: 'automation.latencyConcurrency', label: '延迟并发数', kind: 'number' },
      { path: 'automation.speedConcurrency', label: '定时下载并发数', kind: 'number' },
      { path: 'automation.minImprovementPercent', label: '最低速率改善幅度（%）', kind: 'number' },
      { path: 'automation.retryIntervalMinutes', label: '失败重试间隔（分钟）', kind: 'number' },
    ],
  },
]

// The ECH view's remaining controls (the target list and the IPv6 and QUIC switches have their own rules).
const seconds = (path: string, label: string): ProviderField => ({ path, label: `${label}（秒）`, kind: 'number' })

export const echFields: ProviderField[] = [
  { path: 'enabled', label: '启用 ECH', kind: 'toggle' },
  { path: 'enableH2WebSocket', label: 'HTTP/2 WebSocket', kind: 'toggle' },
  { path: 'enableQUICFingerprint', label: 'QUIC 指纹', kind: 'toggle' },
  {
    path: 'tlsFingerprint',
    label: 'TLS 指纹',
    kind: 'select',
    options: [
      { value: 'chromium', label: 'Chromium 133（默认）' },
      { value: 'chromium_131', label: 'chromium_131' },
      { value: 'chromium_120', label: 'chromium_120' },
      { value: 'chromium_120_pq', label: 'chromium_120_pq' },
      { value: 'firefox', label: 'Firefox 120' },
      { value: 'edge', label: 'Edge 85' },
      { value: 'safari', label: 'Safari 16' },
      { value: 'ios', label: 'iOS 14' },
      { value: 'qq', label: 'QQ Browser 11.1' },
    ],
  },
  { path: 'dnsServer', label: 'ECH 配置解析服务器', kind: 'text' },
  { path: 'outboundPort', label: '出站端口', kind: 'number' },
  seconds('dnsQueryTimeoutSeconds', 'DNS 查询超时'),
  seconds('configCacheSeconds', 'ECH 配置缓存'),
  seconds('configRefreshSeconds', 'ECH 配置刷新间隔'),
  seconds('targetRefreshSeconds', '目标地址刷新间隔'),
  seconds('connectTimeoutSeconds', '连接超时'),
  seconds('tcpKeepAliveSeconds', 'TCP 保活'),
  seconds('tlsHandshakeTimeoutSeconds', 'TLS 握手超时'),
  seconds('responseHeaderTimeoutSeconds', '响应头超时'),
  seconds('expectContinueTimeoutSeconds', 'Expect-Continue 超时'),
  seconds('h2ReadIdleTimeoutSeconds', 'HTTP/2 读空闲超时'),
  seconds('h2PingTimeoutSeconds', 'HTTP/2 Ping 超时'),
  seconds('webSocketHandshakeTimeoutSeconds', 'WebSocket 握手超时'),
  seconds('inboundReadHeaderTimeoutSeconds', '入站读取请求头超时'),
  seconds('inboundIdleTimeoutSeconds', '入站空闲超时'),
  seconds('outboundIdleTimeoutSeconds', '出站空闲超时'),
  seconds('shutdownTimeoutSeconds', '关闭超时'),
  seconds('failureCooldownSeconds', '失败冷却'),
  seconds('failureCooldownMaxSeconds', '最长失败冷却'),
  { path: 'retryBackoffMillis', label: '重试退避（毫秒）', kind: 'number' },
  { path: 'maxConnectAttempts', label: '最多连接尝试次数', kind: 'number' },
  { path: 'sessionCacheEntries', label: 'TLS 会话缓存条目', kind: 'number' },
  { path: 'maxIdleConnections', label: '最多空闲连接', kind: 'number' },
  { path: 'maxIdleConnectionsPerHost', label: '每主机最多空闲连接', kind: 'number' },
  { path: 'maxConnectionsPerHost', label: '每主机最多连接', kind: 'number' },
  { path: 'maxReplayBodyBytes', label: '可重放请求体上限（字节）', kind: 'number' },
]
