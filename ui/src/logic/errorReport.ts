// The collected error report: entries merged by message, at most 20, the rest counted.

export interface ReportEntry {
  title: string
  message: string
  /** Earliest time log context is looked for (ms since epoch). */
  contextStart: number
  firstAt: number
  lastAt: number
}

export interface ReportState {
  entries: ReportEntry[]
  extra: number
}

export const maxReportEntries = 20

export function emptyReport(): ReportState {
  return { entries: [], extra: 0 }
}

/** Adds one error; returns false when the message is empty and nothing changed. */
export function addReportEntry(
  report: ReportState,
  title: string,
  message: string,
  at: number,
  contextStart: number = at,
): boolean {
  const text = message.trim()
  if (!text) return false
  const same = report.entries.find((e) => e.message === text)
  if (same) {
    same.contextStart = Math.min(same.contextStart, contextStart)
    same.firstAt = Math.min(same.firstAt, at)
    same.lastAt = Math.max(same.lastAt, at)
    return true
  }
  if (report.entries.length >= maxReportEntries) {
    report.extra++
    return true
  }
  report.entries.push({ title: title.trim() || '操作失败', message: text, contextStart, firstAt: at, lastAt: at })
  return true
}

export function extraEntriesText(extra: number): string {
  return extra > 0 ? `另有 ${extra} 条提示，请到日志页面查看。` : ''
}
