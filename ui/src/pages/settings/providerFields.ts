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
