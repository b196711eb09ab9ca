import { describe, expect, test } from 'vitest'
import type { LogBatch, LogEntry, LogStreamEvent } from '../bridge/records'
import type { U64 } from '../bridge/json64'
import { filterLogs } from './logFilter'
import { LogWindow, gapNotice } from './logWindow'
import {
  detailText, eventLabel, fieldLabel, fieldPreview, humanise, levelLabel, rowText, searchTexts, streamStateLabel, valueText,
} from './logText'
import { parseJson } from '../bridge/json64'

const entry = (cursor: U64, over: Partial<LogEntry> = {}): LogEntry => ({
  cursor, time: '2026-12-15T10:00:00Z', level: 'INFO', message: `m${cursor}`, ...over,
})
const log = (cursor: U64, over: Partial<LogEntry> = {}): LogStreamEvent => ({ type: 'log', cursor, entry: entry(cursor, over) })
const batch = (...events: LogStreamEvent[]): LogBatch => ({ state: 'live', events })
const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => log(from + i))
const cursors = (w: LogWindow) => w.rows.map((r) => Number(r.cursor))

describe('log window', () => {
  test.each([
    ['appends in order', [[1, 2], [3]], 0, [1, 2, 3]],
    ['merges older entries in cursor order', [[5, 9], [7, 6]], 0, [5, 6, 7, 9]],
    ['keeps each cursor once across overlapping batches', [[1, 2, 3], [2, 3, 4]], 0, [1, 2, 3, 4]],
    ['never admits entries at or below the cleared cursor', [[3, 4, 5, 6]], 4, [5, 6]],
    ['out-of-order inside one batch is sorted', [[3, 1, 2]], 0, [1, 2, 3]],
  ] as const)('%s', (_name, batches, cleared, want) => {
    const w = new LogWindow()
    for (const cs of batches) w.apply(batch(...cs.map((c) => log(c))), cleared)
    expect(cursors(w)).toEqual(want)
  })

  test('the 1001st entry drops the oldest, which may then come back as new', () => {
    const w = new LogWindow()
    w.apply(batch(...range(1, 1000)), 0)
    expect(w.rows).toHaveLength(1000)
    w.apply(batch(log(1001)), 0)
    expect(w.rows).toHaveLength(1000)
    expect(cursors(w)[0]).toBe(2)
    expect(cursors(w).at(-1)).toBe(1001)
    // The dropped cursor was forgotten: an older entry merged in displaces the then-oldest again.
    w.apply(batch(log(1)), 0)
    expect(cursors(w)[0]).toBe(2)
    expect(w.rows).toHaveLength(1000)
  })

  test('a gap empties the window and shows the notice; later entries start afresh', () => {
    const w = new LogWindow()
    w.apply(batch(log(1), log(2)), 0)
    const out = w.apply(batch(log(3), { type: 'gap', earliestCursor: 500 }, log(500)), 0)
    expect(out.changed).toBe(true)
    expect(cursors(w)).toEqual([500])
    expect(w.gapNotice).toBe(gapNotice)
    // Cursors seen before the gap are forgotten.
    w.apply(batch(log(2)), 0)
    expect(cursors(w)).toEqual([2, 500])
  })

  test('heartbeats record their time, or now when empty, and never become rows', () => {
    const w = new LogWindow()
    const out = w.apply(batch({ type: 'heartbeat', time: '2026-12-15T10:00:05Z' }), 0)
    expect(out).toEqual({ hadEvents: true, changed: false })
    expect(w.lastHeartbeat).toBe('2026-12-15T10:00:05Z')
    w.apply(batch({ type: 'heartbeat' }), 0, () => new Date('2026-12-15T11:00:00Z'))
    expect(w.lastHeartbeat).toBe('2026-12-15T11:00:00.000Z')
    expect(w.rows).toHaveLength(0)
  })

  test('64-bit cursors above 2^53 keep their exact order and identity', () => {
    const w = new LogWindow()
    const big = 9007199254740993n
    w.apply(batch(log(big + 1n), log(big)), big - 1n)
    expect(w.rows.map((r) => String(r.cursor))).toEqual(['9007199254740993', '9007199254740994'])
    w.apply(batch(log(big)), 0)
    expect(w.rows).toHaveLength(2)
    w.dropThrough(big)
    expect(w.rows.map((r) => String(r.cursor))).toEqual(['9007199254740994'])
  })

  test('malformed events are skipped', () => {
    const w = new LogWindow()
    const junk = [null, { type: 'log' }, { type: 'log', entry: { cursor: 'x' } }, { type: 'other' }] as unknown as LogStreamEvent[]
    w.apply(batch(...junk, log(1)), 0)
    expect(cursors(w)).toEqual([1])
  })
})

describe('log filters and search', () => {
  const rows: LogEntry[] = [
    entry(1, { level: 'info', event: 'dns_query', message: '', fields: { domain: 'a.example', queryType: 'A' } }),
    entry(2, { level: 'ERROR', event: 'caddy_validate_failed', message: 'validate failed', component: 'caddy' }),
    entry(3, { level: 'WARN', event: '  DNS_QUERY ', message: 'odd spacing' }),
    entry(4, { level: 'INFO', event: 'http_proxy_request', message: 'proxy to upstream', fields: { host: 'video.cdn.net', port: 443 } }),
    entry(5, { level: 'DEBUG', event: 'customThing', message: '', operationId: 'op-77' }),
  ]
  test.each([
    ['no filter shows all', { level: 'all', hideDNSQueries: false, search: '' }, [1, 2, 3, 4, 5]],
    ['level compares upper-cased', { level: 'INFO', hideDNSQueries: false, search: '' }, [1, 4]],
    ['DNS filter hides dns_query with blanks and capitals', { level: 'all', hideDNSQueries: true, search: '' }, [2, 4, 5]],
    ['plain term, case-insensitive, in the message', { level: 'all', hideDNSQueries: false, search: 'VALIDATE' }, [2]],
    ['term found in the event label', { level: 'all', hideDNSQueries: false, search: 'Caddy 预检失败' }, [2]],
    ['term found in a field value (JSON text)', { level: 'all', hideDNSQueries: false, search: 'a.example' }, [1]],
    ['term found in the operation ID', { level: 'all', hideDNSQueries: false, search: 'op-77' }, [5]],
    ['terms are ANDed over different texts', { level: 'all', hideDNSQueries: false, search: 'proxy video.*.net' }, [4]],
    ['a wildcard term must match somewhere', { level: 'all', hideDNSQueries: false, search: 'proxy zzz*' }, []],
    ['? is exactly one character', { level: 'all', hideDNSQueries: false, search: 'op-?7' }, [5]],
    ['? does not match two characters', { level: 'all', hideDNSQueries: false, search: 'op-?' + '?' + '?7' }, []],
    ['regex characters in a wildcard term are literal', { level: 'all', hideDNSQueries: false, search: 'video.cdn.ne(t*' }, []],
    ['regex characters in a plain term are literal', { level: 'all', hideDNSQueries: false, search: 'a.example' }, [1]],
  ] as const)('%s', (_name, f, want) => {
    expect(filterLogs(rows, f).map((r) => Number(r.cursor))).toEqual(want)
  })
})

describe('log row texts', () => {
  test.each([
    ['known event label', { event: 'control_ready', message: 'ready' }, '控制面已就绪'],
    ['unknown event falls back to the message', { event: 'x_y', message: '  hello  ' }, 'hello'],
    ['then to the humanised event', { event: 'engineOperation_step-two', message: '' }, 'engine Operation step two'],
    ['then to the default', { event: '', message: '' }, '普通消息'],
    ['prototype names are not labels', { event: 'constructor', message: '' }, 'constructor'],
  ] as const)('event label: %s', (_n, over, want) => {
    expect(eventLabel(entry(1, over))).toBe(want)
  })

  test.each([
    ['throughputMbps', 12.345, '12.35 Mbps'],
    ['latencyMillis', 40, '40 ms'],
    ['minImprovementPercent', 5, '5%'],
    ['retryIntervalMinutes', 30, '30 分钟'],
    ['size', 512, '512 B'],
    ['size', 1536, '1.5 KiB'],
    ['size', 3 * 1024 * 1024, '3.0 MiB'],
    ['size', 1024 * 1024 - 1, '1.0 MiB'],
    ['size', 1023.99 * 1024, '1.0 MiB'],
    ['size', 4 * 1024 ** 3, '4096.0 MiB'],
    ['renewed', true, '是'],
    ['action', 'RELOAD', '重载'],
    ['answers', ['1.1.1.1', '2.2.2.2'], '1.1.1.1、2.2.2.2'],
    ['error', '', '—'],
    ['output', 'x'.repeat(100), `${'x'.repeat(93)}...`],
  ] as const)('value %s = %j', (key, v, want) => {
    expect(valueText(key, v)).toBe(want)
  })

  test.each(['constructor', '__proto__', 'toString', 'hasOwnProperty'])('the name %s is no label anywhere', (name) => {
    expect(fieldLabel(name)).toBe(humanise(name))
    expect(valueText('state', name)).toBe(name)
    expect(levelLabel(name)).toBe(name)
    expect(streamStateLabel(name)).toBe('未知')
    const e = parseJson(`{"cursor":1,"time":"2026-12-15T10:00:00Z","level":"INFO","fields":{"${name}":"${name}"}}`) as LogEntry
    expect(detailText(e)).toContain(`${fieldLabel(name)}：${name}\n`)
    expect(rowText(e).preview).toBe(`${fieldLabel(name)}：${name}`)
  })

  test('the preview takes at most 8 fields in display order, skipping the entry keys and empties', () => {
    const fields: Record<string, unknown> = {
      zeta: 1, message: 'skip', host: 'h', error: 'boom', domain: 'd', empty: '', queryType: 'AAAA', a1: 1, a2: 2, a3: 3, a4: 4, a5: 5,
    }
    expect(fieldPreview(entry(1, { fields }))).toBe(
      '主机：h · 域名：d · 查询类型：AAAA · 错误：boom · zeta：1 · a1：1 · a2：2 · a3：3',
    )
  })

  test('the message is shown only when it differs from the label; the level falls back sensibly', () => {
    expect(rowText(entry(1, { event: 'x', message: 'same' })).message).toBe('')
    expect(rowText(entry(2, { event: 'control_ready', message: 'other' })).message).toBe('other')
    expect(rowText(entry(3, { level: '' })).level).toBe('未知')
    expect(rowText(entry(4, { level: 'TRACE' })).level).toBe('TRACE')
    expect(rowText(entry(5, { time: 'not a time' })).time).toBe('—')
  })

  test('the detail lists answers one per line and ends with the raw record', () => {
    const e = entry(9, { event: 'dns_upstream_response', message: 'ok', fields: { answers: ['1.1.1.1', '2.2.2.2'], upstream: 'udp://9.9.9.9' } })
    const text = detailText(e)
    expect(text).toContain('应答：\n1.1.1.1\n2.2.2.2')
    expect(text).toContain('上游 DNS 服务器：udp://9.9.9.9')
    expect(text.split('\n原始数据\n')[1]).toBe(JSON.stringify(e, null, 2))
  })

  test('the raw record and the search texts keep integers above 2^53 exact', () => {
    const e = parseJson(
      '{"cursor":18446744073709551615,"time":"2026-12-15T10:00:00Z","level":"INFO","event":"x",' +
        '"fields":{"generation":9007199254740993,"nested":{"revision":12345678901234567891}}}',
    ) as LogEntry
    const raw = detailText(e).split('\n原始数据\n')[1]
    expect(raw).toContain('"cursor": 18446744073709551615')
    expect(raw).toContain('"revision": 12345678901234567891')
    expect(detailText(e)).toContain('nested：{"revision":12345678901234567891}')
    const texts = searchTexts(e).join('\n')
    expect(texts).toContain('"generation":9007199254740993')
    expect(texts).toContain('"revision":12345678901234567891')
  })
})

