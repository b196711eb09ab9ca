import { describe, expect, test } from 'vitest'
import type { ConnectionBatch, ForwardConnection, TrafficRecord } from '../bridge/records'
import { ConnectionModel, recentLimit, sortActive, sortRecent } from './connectionModel'
import { byteText, connectionStateLabel, durationText, firstRuleIcon, kindLabel, protocolText, rulesText, targetLabel } from './connectionText'

const session = (id: string, state = 'active', over: Partial<ForwardConnection> = {}): ForwardConnection => ({
  id, kind: 'https', state, hostname: `${id}.example`, target: 'caddy', matchedRules: [], matchedRuleCount: 0,
  sourceAddress: '127.0.0.1:5000', startedAt: '2026-12-15T10:00:00Z', uploadBytes: 0, downloadBytes: 0,
  uploadBytesPerSecond: 0, downloadBytesPerSecond: 0, ...over,
})
const batch = (over: Partial<ConnectionBatch>): ConnectionBatch => ({
  state: 'live', reset: false, epoch: 'e1', trafficGeneration: 1, uploadTotalBytes: 0, downloadTotalBytes: 0, cursor: 0,
  activeCount: 0, recentCount: 0, untrackedActive: 0, ...over,
})
const ids = (m: ConnectionModel) => ({ active: [...m.active.keys()].sort(), recent: m.recent.map((s) => s.id) })

describe('connection model', () => {
  test('a new epoch empties the table and forgets cleared IDs before applying its upserts', () => {
    const m = new ConnectionModel()
    m.applyBatch(batch({ reset: true, cursor: 5, upserts: [session('a'), session('b', 'closed')] }), 0)
    m.clearRecent()
    expect(m.clearedRecentIDs.has('b')).toBe(true)
    m.applyBatch(batch({ epoch: 'e2', cursor: 1, upserts: [session('c'), session('b', 'closed')] }), 0)
    expect(m.epoch).toBe('e2')
    expect(ids(m)).toEqual({ active: ['c'], recent: ['b'] })
    expect(m.cursor).toBe(1)
  })

  test('a reset batch with the same epoch replaces the table but keeps cleared IDs', () => {
    const m = new ConnectionModel()
    m.applyBatch(batch({ reset: true, cursor: 5, upserts: [session('a'), session('b', 'closed')] }), 0)
    m.clearRecent()
    m.applyBatch(batch({ reset: true, cursor: 3, upserts: [session('x'), session('b', 'closed')] }), 0)
    expect(ids(m)).toEqual({ active: ['x'], recent: [] })
    expect(m.cursor).toBe(3)
  })

  test('a stale non-reset batch changes no rows but still takes state and message', () => {
    const m = new ConnectionModel()
    m.applyBatch(batch({ reset: true, cursor: 10, activeCount: 1, upserts: [session('a')] }), 0)
    const changed = m.applyBatch(
      batch({ state: 'reconnecting', errorCode: 'connection_stream_disconnected', message: '断开', cursor: 10, activeCount: 9, removed: ['a'] }),
      0,
    )
    expect(changed).toBe(false)
    expect(ids(m).active).toEqual(['a'])
    expect(m.activeCount).toBe(1)
    expect([m.state, m.errorCode, m.message]).toEqual(['reconnecting', 'connection_stream_disconnected', '断开'])
    m.applyBatch(batch({ cursor: 11 }), 0)
    expect([m.state, m.errorCode]).toEqual(['live', ''])
  })

  test.each([
    ['closing moves a session to the front of the finished list', [[session('a'), session('b')], [session('a', 'closed')]], { active: ['b'], recent: ['a'] }],
    ['reopening takes it out of the finished list', [[session('a', 'closed')], [session('a')]], { active: ['a'], recent: [] }],
    ['a session closed twice is listed once', [[session('a', 'closed')], [session('a', 'closed')]], { active: [], recent: ['a'] }],
  ] as const)('%s', (_n, steps, want) => {
    const m = new ConnectionModel()
    steps.forEach((ups, i) => m.applyBatch(batch({ cursor: i + 1, upserts: [...ups] }), 0))
    expect(ids(m)).toEqual(want)
  })

  test('cleared finished sessions stay hidden when closed again, and return when reopened', () => {
    const m = new ConnectionModel()
    m.applyBatch(batch({ reset: true, cursor: 1, upserts: [session('a', 'closed')] }), 0)
    m.clearRecent()
    m.applyBatch(batch({ cursor: 2, upserts: [session('a', 'closed')] }), 0)
    expect(ids(m).recent).toEqual([])
    m.applyBatch(batch({ cursor: 3, upserts: [session('a')] }), 0)
    m.applyBatch(batch({ cursor: 4, upserts: [session('a', 'closed')] }), 0)
    expect(ids(m)).toEqual({ active: [], recent: ['a'] })
  })

  test('removal drops from both lists and from the cleared set', () => {
    const m = new ConnectionModel()
    m.applyBatch(batch({ cursor: 1, upserts: [session('a'), session('b', 'closed'), session('c', 'closed')] }), 0)
    m.clearRecent()
    m.applyBatch(batch({ cursor: 2, removed: ['a', 'b'] }), 0)
    expect(ids(m)).toEqual({ active: [], recent: [] })
    expect([...m.clearedRecentIDs]).toEqual(['c'])
  })

  test('1001 sessions closing one after another leave the newest 1000', () => {
    const m = new ConnectionModel()
    for (let i = 1; i <= recentLimit + 1; i++) m.applyBatch(batch({ cursor: i, upserts: [session(`s${i}`, 'closed')] }), 0)
    expect(m.recent).toHaveLength(recentLimit)
    expect(m.recent[0].id).toBe('s1001')
    expect(m.recent.at(-1)!.id).toBe('s2')
  })

  test('traffic: batches below the traffic cursor keep the values; records need the epoch and a newer cursor', () => {
    const m = new ConnectionModel()
    m.applyBatch(batch({ reset: true, cursor: 5, uploadTotalBytes: 100, downloadTotalBytes: 200 }), 1000)
    const rec = (cursor: number, up: number, epoch = 'e1'): TrafficRecord => ({
      epoch, cursor, sampledAt: 0, trafficGeneration: 1, uploadTotalBytes: up, downloadTotalBytes: 0,
    })
    expect(m.applyTraffic(rec(5, 999), 2000)).toBe(false)
    expect(m.applyTraffic(rec(8, 999, 'other'), 2000)).toBe(false)
    expect(m.applyTraffic(rec(8, 300), 2000)).toBe(true)
    expect([m.uploadTotalBytes, m.trafficCursor, m.trafficSampledAt]).toEqual([300, 8, 2000])
    // A table batch at cursor 7 (older than the traffic) changes rows but not the traffic values.
    m.applyBatch(batch({ cursor: 7, uploadTotalBytes: 150, upserts: [session('a')] }), 3000)
    expect([m.uploadTotalBytes, m.cursor]).toEqual([300, 7])
  })

  test('sorting: open by start, finished by end (or start), newest first', () => {
    const a = session('a', 'active', { startedAt: '2026-12-15T10:00:01Z' })
    const b = session('b', 'active', { startedAt: '2026-12-15T10:00:03Z' })
    expect(sortActive([a, b]).map((s) => s.id)).toEqual(['b', 'a'])
    const c = session('c', 'closed', { startedAt: '2026-12-15T10:00:00Z', endedAt: '2026-12-15T10:00:09Z' })
    const d = session('d', 'closed', { startedAt: '2026-12-15T10:00:05Z' })
    expect(sortRecent([d, c]).map((s) => s.id)).toEqual(['c', 'd'])
  })
})

describe('connection texts', () => {
  test.each([
    [0, '0 B'], [-5, '0 B'], [1023, '1023 B'], [1536, '1.5 KiB'], [150 * 1024, '150 KiB'], [5 * 1024 ** 3, '5.0 GiB'],
    // Rounding never leaves "1024" of a unit: the next unit takes over.
    [1023.6, '1.0 KiB'], [1023.99 * 1024, '1.0 MiB'], [1024 ** 2 - 1, '1.0 MiB'], [1024 ** 4 - 1, '1.0 TiB'],
    [99.96 * 1024, '100 KiB'], [2 * 1024 ** 5, '2048 TiB'],
  ] as const)('bytes %d', (n, want) => expect(byteText(n)).toBe(want))

  test('protocol, rules and duration', () => {
    const s = session('a', 'active', { matchedRules: [{ id: 'r1', title: '视频' }, { id: 'r2', title: '' }], matchedRuleCount: 3 })
    expect(protocolText(s, { r2: true })).toBe('HTTPS/TCP/QUIC')
    expect(protocolText({ ...s, target: 'direct' }, { r2: true })).toBe('HTTPS/TCP')
    expect(rulesText(s)).toBe('视频 +2')
    expect(rulesText(session('b'))).toBe('未匹配')
    const start = Date.parse(s.startedAt)
    expect(durationText(s, start + 65_000)).toBe('1:05')
    expect(durationText(s, start + 3_725_000)).toBe('1:02:05')
  })

  test.each(['constructor', '__proto__', 'toString'])('the name %s is no label, icon or QUIC rule', (name) => {
    const s = session('a', 'active', { kind: 'https', matchedRules: [{ id: name, title: name }] })
    expect([targetLabel(name), kindLabel(name), connectionStateLabel(name)]).toEqual(['未知目标', '未知协议', name])
    expect(firstRuleIcon(s, {})).toBe('')
    expect(protocolText(s, {})).toBe('HTTPS/TCP')
  })
})
