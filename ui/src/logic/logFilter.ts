// Which log rows the list shows: level, the DNS-query filter and the search terms.
import type { LogEntry } from '../bridge/records'
import { searchTexts } from './logText'

export interface LogFilter {
  level: string
  hideDNSQueries: boolean
  search: string
}

type Term = (text: string) => boolean

/** "*" is any run and "?" one character; everything else is literal; matches anywhere. */
function wildcard(term: string): RegExp {
  const body = [...term]
    .map((c) => (c === '*' ? '[\\s\\S]*' : c === '?' ? '[\\s\\S]' : c.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')))
    .join('')
  return new RegExp(body, 'i')
}

export function parseTerms(search: string): Term[] {
  return search
    .split(/\s+/)
    .filter((t) => t !== '')
    .map((t): Term => {
      if (t.includes('*') || t.includes('?')) {
        const re = wildcard(t)
        return (s) => re.test(s)
      }
      const lower = t.toLowerCase()
      return (s) => s.includes(lower)
    })
}

const textsCache = new WeakMap<LogEntry, string[]>()
function textsOf(e: LogEntry): string[] {
  let t = textsCache.get(e)
  if (!t) textsCache.set(e, (t = searchTexts(e)))
  return t
}

export function filterLogs(rows: readonly LogEntry[], f: LogFilter): LogEntry[] {
  const terms = parseTerms(f.search)
  const level = f.level === 'all' ? '' : f.level
  if (!level && !f.hideDNSQueries && terms.length === 0) return rows.slice()
  return rows.filter((e) => {
    if (level && (typeof e.level === 'string' ? e.level.toUpperCase() : '') !== level) return false
    if (f.hideDNSQueries && typeof e.event === 'string' && e.event.trim().toLowerCase() === 'dns_query') return false
    if (terms.length === 0) return true
    const texts = textsOf(e)
    return terms.every((term) => texts.some(term))
  })
}
