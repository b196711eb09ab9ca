// Recognises failures the user can fix themselves, so the error report can say how.

export interface PortProblem {
  /** The text without the owner line. */
  text: string
  /** The listening process line, when the program found one. */
  owner: string
}

const portPattern = /监听地址.*:(?:80|443)(?!\d).*已被占用或不可用/s
const ownerPrefix = '可能占用该端口的监听进程：'

export function detectPortProblem(text: string): PortProblem | null {
  if (!portPattern.test(text)) return null
  const lines = text.split('\n')
  const last = lines[lines.length - 1].trim()
  if (lines.length > 1 && last.startsWith(ownerPrefix)) {
    return { text: lines.slice(0, -1).join('\n').trimEnd(), owner: last }
  }
  return { text, owner: '' }
}

const hostsLockPhrases = [
  '权限',
  '拒绝访问',
  'access is denied',
  'being used by another process',
  '原子替换失败',
  '原位写入失败',
  '恢复遗留 hosts 事务',
  'permission denied',
  'sharing violation',
]

export function isHostsProblem(text: string): boolean {
  const lower = text.toLowerCase()
  return lower.includes('hosts') && hostsLockPhrases.some((p) => lower.includes(p))
}

export const portGuidance =
  '80/443 端口可能被其他程序监听，或被系统保留。请按教程排查；若上方显示了监听进程，可先核对其名称和 PID。'
export const hostsGuidance = [
  '请检查游戏加速器是否正在使用或锁定 hosts 文件，以及安全软件是否阻止修改。',
  '也可在“设置 → 网络 → 网络接管模式”关闭“Hosts 模式”、开启“DNS 重定向模式”，再重试。',
]
