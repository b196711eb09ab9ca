import { stringifyJson } from '../bridge/json64'
import type { LogEntry } from '../bridge/records'
import type { ReportEntry } from './errorReport'
import { eventLabel } from './logText'

export interface ContextRow {
  at: number
  title: string
  texts: string[]
}

export interface LogContext {
  rows: ContextRow[]
  total: number
}

const maxRows = 12

function fieldText(fields: Record<string, unknown> | undefined, key: string): string {
  const v = fields?.[key]
  if (v === undefined || v === null || v === '') return ''
  return typeof v === 'string' ? v : stringifyJson(v)
}

/**
 * Error log rows near the reported errors: from the later of (first error − 120 s)
 * and (earliest context start − 15 s) to the latest error + 5 s; the first and last
 * six when there are more than twelve.
 */
export function nearbyLogContext(entries: readonly ReportEntry[], logs: readonly LogEntry[]): LogContext {
  if (entries.length === 0) return { rows: [], total: 0 }
  const firstAt = Math.min(...entries.map((e) => e.firstAt))
  const lastAt = Math.max(...entries.map((e) => e.lastAt))
  const contextStart = Math.min(...entries.map((e) => e.contextStart))
  const from = Math.max(firstAt - 120_000, contextStart - 15_000)
  const to = lastAt + 5_000
  const picked: ContextRow[] = []
  for (const log of logs) {
    const at = Date.parse(log.time)
    if (!Number.isFinite(at) || at < from || at > to) continue
    const error = fieldText(log.fields, 'error')
    if (log.level?.toUpperCase() !== 'ERROR' && !error) continue
    const texts = [log.message ?? '', error, fieldText(log.fields, 'detail'), fieldText(log.fields, 'output')].filter(
      (t) => t !== '',
    )
    picked.push({ at, title: eventLabel(log), texts })
  }
  picked.sort((a, b) => a.at - b.at)
  const rows = picked.length > maxRows ? [...picked.slice(0, 6), ...picked.slice(-6)] : picked
  return { rows, total: picked.length }
}
