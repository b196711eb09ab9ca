export type PageId = 'service' | 'settings' | 'connections' | 'logs' | 'about'

export interface PageInfo {
  id: PageId
  name: string
}

/** Navigation order; the slide direction follows it. */
export const pages: readonly PageInfo[] = [
  { id: 'service', name: '服务' },
  { id: 'settings', name: '设置' },
  { id: 'connections', name: '连接' },
  { id: 'logs', name: '日志' },
  { id: 'about', name: '关于' },
]

export function pageIndex(id: PageId): number {
  return pages.findIndex((p) => p.id === id)
}
