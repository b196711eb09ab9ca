// What the update panel shows, derived from the update status and the download state.
export interface UpdateStatusView {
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
}

export interface DownloadProgress {
  downloadedBytes: number
  totalBytes: number
  bytesPerSecond: number
  percent: number
}

const units = ['B', 'KB', 'MB', 'GB'] as const

export function formatSize(v: unknown): string {
  if (typeof v !== 'number' || !Number.isFinite(v) || v <= 0) return '0 B'
  let i = 0
  let n = v
  while (i < units.length - 1 && n >= 1024) {
    n /= 1024
    i++
  }
  const text = i === 0 || n >= 100 ? String(Math.round(n)) : (Math.round(n * 10) / 10).toFixed(1)
  return `${text} ${units[i]}`
}

export function formatRate(v: unknown): string {
  return typeof v === 'number' && v > 0 ? `${formatSize(v)}/s` : '计算速率中…'
}

export function asProgress(d: unknown): DownloadProgress | null {
  if (!d || typeof d !== 'object') return null
  const o = d as Record<string, unknown>
  const num = (k: string) => (typeof o[k] === 'number' && Number.isFinite(o[k]) ? (o[k] as number) : 0)
  return {
    downloadedBytes: num('downloadedBytes'),
    totalBytes: num('totalBytes'),
    bytesPerSecond: num('bytesPerSecond'),
    percent: num('percent'),
  }
}

export function percentOf(p: DownloadProgress | null): number {
  return p ? Math.min(100, Math.max(0, p.percent)) : 0
}

export function platformLabel(p: string | undefined): string {
  return { windows: 'Windows', darwin: 'macOS', linux: 'Linux' }[p ?? ''] ?? (p || '当前平台')
}

export interface PanelFacts {
  status: UpdateStatusView | null
  platform: string
  updating: boolean
  progress: DownloadProgress | null
  checking: boolean
}

export const hasPackage = (s: UpdateStatusView | null) => !!s?.available && !!s.downloadUrl
export const isAutomatic = (s: UpdateStatusView | null) => !!s?.automatic && !!s.available
export const manualDownload = (f: PanelFacts) => hasPackage(f.status) && (f.platform === 'linux' || f.platform === 'darwin')

export function primaryLabel(f: PanelFacts): string {
  if (f.updating && f.progress) {
    const pct = percentOf(f.progress)
    return pct >= 100 ? '下载完成，正在校验…' : `正在下载 ${Math.round(pct)}%`
  }
  if (f.updating) return '正在准备更新…'
  if (f.checking) return '正在检查…'
  if (isAutomatic(f.status)) return '下载并自动更新'
  if (manualDownload(f)) return '下载更新包'
  if (hasPackage(f.status)) return '复制下载地址'
  if (f.status) return '重新检查'
  return '检查更新'
}

export function chipText(f: PanelFacts): string {
  if (f.updating) return isAutomatic(f.status) ? '正在更新' : '正在下载'
  if (f.status?.available) return '发现新版本'
  if (f.status?.success) return '已是最新'
  if (f.checking) return '检查中'
  if (f.status) return '检查失败'
  return '等待检查'
}
