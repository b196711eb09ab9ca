import type { ConnectionView, UpdateStatus } from '../bridge/records'
import { countText } from '../logic/countText'
import type { PageId } from '../pages/pages'

export interface NavFacts {
  view: ConnectionView
  rules: { known: boolean; enabled: number; total: number }
  activeSessions: number
  logEvents: number
  update: UpdateStatus | null
}

/** The second, live line of each navigation item. */
export function navLine(id: PageId, f: NavFacts): string {
  switch (id) {
    case 'service':
      if (f.rules.known) return `${f.rules.enabled} / ${f.rules.total} 规则启用`
      return f.view.connection === 'online' ? '正在读取规则' : '后端未连接'
    case 'settings':
      return '网络与程序设置'
    case 'connections':
      return f.view.connectionMonitorAvailable ? `${countText(f.activeSessions)} 活动会话` : '当前后端不支持'
    case 'logs':
      return `${countText(f.logEvents)} 事件`
    case 'about':
      if (f.update?.available && f.update.latestVersion) return `发现 V${f.update.latestVersion} 更新`
      return f.update?.currentVersion ? `V15 · ${f.update.currentVersion}` : '检查版本'
  }
}
