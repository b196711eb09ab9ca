import { describe, expect, test } from 'vitest'
import { curvePath, loadRecord, MeterModel, meterBytes, rateScale, type MeterInputs } from './trafficMeter'

function meter(stored: string | null = null) {
  const store = { text: stored }
  const m = new MeterModel({ get: () => store.text, set: (t) => (store.text = t) })
  return { m, store }
}
const live = (over: Partial<MeterInputs> = {}): MeterInputs => ({
  available: true, running: true, streamState: 'live', epoch: 'e1', generation: 1, uploadTotal: 0, downloadTotal: 0, sampledAt: 0, ...over,
})

describe('traffic meter rates', () => {
  // Each case: a start at t0 with some totals, then new totals at now.
  test.each([
    ['two totals 300 ms apart by sampledAt count over 1000 ms', { sampledAt: 10_000 }, { uploadTotal: 3000, sampledAt: 10_300 }, 10_300, 3000],
    ['a longer sampledAt interval is used as is', { sampledAt: 10_000 }, { uploadTotal: 4000, sampledAt: 12_000 }, 12_000, 2000],
    ['without sampledAt progress the local time counts', { sampledAt: 0 }, { uploadTotal: 4000 }, 12_000, 2000],
    ['a sample 2 s old yields 0', { sampledAt: 10_000 }, { uploadTotal: 4000, sampledAt: 11_000 }, 13_000, 0],
    ['a falling total gives 0, not a negative rate', { uploadTotal: 5000, sampledAt: 10_000 }, { uploadTotal: 1000, sampledAt: 11_000 }, 11_000, 0],
    ['not live gives 0', { sampledAt: 10_000 }, { uploadTotal: 4000, sampledAt: 11_000, streamState: 'reconnecting' }, 11_000, 0],
  ] as const)('%s', (_n, first, next, now, wantUp) => {
    const { m } = meter()
    m.inputs = live(first)
    m.sourceChanged(10_000)
    m.inputs = live({ ...first, ...next })
    m.totalsChanged(now)
    expect(m.upRate).toBe(wantUp)
  })

  test('rates drop to 0 when nothing fresh arrived for 1.5 s', () => {
    const { m } = meter()
    m.inputs = live({ sampledAt: 10_000 })
    m.sourceChanged(10_000)
    m.inputs = live({ uploadTotal: 2048, sampledAt: 11_000 })
    m.totalsChanged(11_000)
    expect(m.tick(12_000)).toBe(true)
    expect(m.upRate).toBe(2048)
    m.tick(12_500)
    expect(m.upRate).toBe(0)
  })

  test.each([
    [0, 0], [-1, 0], [10, 1 / 7], [5, 0.5 / 7], [100, 2 / 7], [1024, 3 / 7], [10485760, 1], [2e7, 1],
  ] as const)('scale of %d', (rate, want) => expect(rateScale(rate)).toBeCloseTo(want, 10))

  test.each([
    [0, '0 B'], [99, '99 B'], [1536, '1.5 KB'], [200 * 1024, '200 KB'], [10 * 1024 ** 2, '10.0 MB'],
    [1023.7, '1.0 KB'], [1023.99 * 1024, '1.0 MB'], [1024 ** 3 - 1, '1.0 GB'], [99.95 * 1024 ** 2, '100 MB'],
  ] as const)(
    'meter bytes %d',
    (n, want) => expect(meterBytes(n)).toBe(want),
  )
})

describe('traffic meter pause', () => {
  const MB = 1024 * 1024
  test('paused traffic stays out of the total, also after a reload with the same epoch and generation', () => {
    const first = meter()
    first.m.inputs = live({ uploadTotal: 5 * MB, downloadTotal: 5 * MB })
    first.m.sourceChanged(0)
    first.m.click(0)
    expect(first.m.statusText()).toBe('点击继续统计')
    first.m.inputs = live({ uploadTotal: 10 * MB, downloadTotal: 10 * MB })
    expect(first.m.effective()).toEqual({ up: 5 * MB, down: 5 * MB })
    first.m.click(1000)
    expect(first.m.effective()).toEqual({ up: 5 * MB, down: 5 * MB })

    const again = meter(first.store.text)
    again.m.inputs = live({ uploadTotal: 10 * MB, downloadTotal: 10 * MB })
    again.m.sourceChanged(2000)
    expect(again.m.effective()).toEqual({ up: 5 * MB, down: 5 * MB })

    const newEpoch = meter(first.store.text)
    newEpoch.m.inputs = live({ epoch: 'e2', uploadTotal: 10 * MB, downloadTotal: 10 * MB })
    newEpoch.m.sourceChanged(2000)
    expect(newEpoch.m.effective()).toEqual({ up: 10 * MB, down: 10 * MB })
  })

  test('clicks do nothing while not enabled', () => {
    const { m, store } = meter()
    m.inputs = live({ running: false })
    m.sourceChanged(0)
    m.click(0)
    expect([m.record.paused, store.text, m.statusText()]).toEqual([false, null, '服务已停止'])
  })

  test.each([
    ['damaged JSON', '{"epoch":'],
    ['other generation', JSON.stringify({ epoch: 'e1', generation: 2, paused: true, excludedUpload: 1, excludedDownload: 1, pausedUpload: 0, pausedDownload: 0 })],
    ['negative amount', JSON.stringify({ epoch: 'e1', generation: 1, paused: false, excludedUpload: -1, excludedDownload: 0, pausedUpload: 0, pausedDownload: 0 })],
    ['text amount', JSON.stringify({ epoch: 'e1', generation: 1, paused: false, excludedUpload: '5', excludedDownload: 0, pausedUpload: 0, pausedDownload: 0 })],
  ])('a stored record with %s is replaced by a fresh one', (_n, text) => {
    expect(loadRecord(text, 'e1', 1)).toEqual({
      epoch: 'e1', generation: 1, paused: false, excludedUpload: 0, excludedDownload: 0, pausedUpload: 0, pausedDownload: 0,
    })
  })
})

describe('traffic meter curve', () => {
  test('with no traffic the curve stays flat and no sample is taken', () => {
    const { m } = meter()
    m.inputs = live()
    m.sourceChanged(0)
    expect(m.tick(1000)).toBe(false)
    const path = curvePath(m.samples.map((s) => s[0]), 5)
    expect(path.startsWith('M-10.00 38.00')).toBe(true)
    expect(path.match(/ 38\.00/g)).toHaveLength(1 + 2 * 38)
  })

  test('the newest point rises with the animation offset', () => {
    const values = Array(39).fill(0)
    values[38] = 1
    const end = (s: number) => curvePath(values, s).split(' ').slice(-2).join(' ')
    expect(end(0)).toBe('185.00 38.00')
    expect(end(5)).toBe('180.00 2.00')
  })
})
