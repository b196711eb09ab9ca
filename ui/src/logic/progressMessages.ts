export interface Progress {
  message: string
  seconds: number
}

const handoffPhases: Record<string, Progress> = {
  checking: { message: '正在检查并连接当前版本后端', seconds: 30 },
  starting_installed_service: { message: '正在无密码启动已安装的系统后台服务', seconds: 15 },
  waiting_for_service: { message: '正在等待系统后台服务上线', seconds: 15 },
  stopping_old_daemon: { message: '正在安全停止旧版后端', seconds: 120 },
  committing: { message: '正在替换并启动当前版本后端', seconds: 600 },
  staging: { message: '正在拉起临时后端', seconds: 30 },
  waiting_for_readiness: { message: '后端已启动，正在确认连接', seconds: 10 },
}

export const initialBackendProgress: Progress = { message: '正在检查并连接后端', seconds: 30 }
export const startRequestProgress: Progress = { message: '正在请求后端启动网络服务', seconds: 40 }

/** The backend toast for a handoff phase; null closes it. */
export function handoffProgress(operation: string | undefined, phase: string | undefined): Progress | null {
  if (operation !== 'backend_handoff') return null
  const key = phase || 'checking'
  return Object.hasOwn(handoffPhases, key) ? handoffPhases[key] : null
}

const engineStates: Record<string, Progress> = {
  starting: { message: '后端已连接，正在启动网络服务', seconds: 40 },
  reloading: { message: '正在等待网络服务重载完成', seconds: 40 },
  stopping: { message: '正在等待网络服务停止并恢复系统设置', seconds: 40 },
  unknown: { message: '正在确认网络服务状态', seconds: 10 },
}

export function engineProgress(engine: string): Progress | null {
  return Object.hasOwn(engineStates, engine) ? engineStates[engine] : null
}
