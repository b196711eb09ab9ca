import { describe, expect, test } from 'vitest'
import type { ConnectionBatch, TrafficRecord } from '../bridge/records'
import { ConnectionModel } from './connectionModel'
import { TrafficDisplay, type Clock } from './trafficDisplay'

const batch = (over: Partial<ConnectionBatch>): ConnectionBatch => ({
  state: 'live', reset: false, epoch: 'e1', trafficGeneration: 1, uploadTotalBytes: 0, downloadTotalBytes: 0, cursor: 0,
  activeCount: 0, recentCount: 0, untrackedActive: 0, ...over,
})

describe('traffic display', () => {
  function fakeClock(start: number) {
    let t = start
    const timers: { at: number; f: () => void }[] = []
    const clock: Clock = {
      now: () => t,
      setTimeout: (f, ms) => {
        const h = { at: t + ms, f }
        timers.push(h)
        return h
      },
      clearTimeout: (h) => timers.splice(timers.indexOf(h as (typeof timers)[0]), 1),
    }
    const advance = (ms: number) => {
      t += ms
      for (const h of timers.filter((x) => x.at <= t)) {
        timers.splice(timers.indexOf(h), 1)
        h.f()
      }
    }
    return { clock, advance }
  }
  const rec = (cursor: number, up: number, sampledAt: number, epoch = 'e1'): TrafficRecord => ({
    epoch, cursor, sampledAt, trafficGeneration: 1, uploadTotalBytes: up, downloadTotalBytes: 0,
  })

  test('two records within a second reach the display once, the newer one; an old pending record is dropped', () => {
    const { clock, advance } = fakeClock(10_000)
    let updates = 0
    const d = new TrafficDisplay(clock, () => updates++)
    const m = new ConnectionModel()
    m.applyBatch(batch({ reset: true, cursor: 1, uploadTotalBytes: 10 }), clock.now())
    d.followModel(m, true)
    expect([d.value.upload, updates]).toEqual([10, 1])
    d.offer(rec(2, 20, clock.now()))
    advance(300)
    d.offer(rec(3, 30, clock.now()))
    d.offer(rec(2, 25, clock.now()))
    advance(699)
    expect(d.value.upload).toBe(10)
    advance(1)
    expect([d.value.upload, updates]).toEqual([30, 2])
    // A record that has aged past 2 s by the time the timer fires is not shown.
    d.offer(rec(4, 40, clock.now() - 1500))
    advance(1000)
    expect(d.value.upload).toBe(30)
  })

  test('a connection batch reloads from the model unless it already shows that epoch and generation', () => {
    const { clock } = fakeClock(0)
    const d = new TrafficDisplay(clock, () => {})
    const m = new ConnectionModel()
    m.applyBatch(batch({ reset: true, cursor: 1, uploadTotalBytes: 10 }), 0)
    d.followModel(m, true)
    m.applyBatch(batch({ cursor: 2, uploadTotalBytes: 99 }), 0)
    d.followModel(m, false)
    expect(d.value.upload).toBe(10)
    m.applyBatch(batch({ cursor: 3, trafficGeneration: 2, uploadTotalBytes: 5 }), 0)
    d.followModel(m, false)
    expect([d.value.upload, d.value.generation]).toEqual([5, 2])
  })
})
