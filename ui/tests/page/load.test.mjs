// Frame intervals of the logs and connections pages under a stream load in
// headless Chromium. Printed for comparison, not asserted: the machine is shared.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { openFrame, useBrowser } from './harness.mjs'

const env = useBrowser()

const online = {
  serviceState: 'online', connection: 'online', transport: 'ipc', compatible: true, daemonVersion: '15.0.9',
  platform: 'linux', engine: 'running', generation: 1, components: [], message: '控制面已连接', serviceMessage: '',
  trial: { state: 'inactive', message: 'V15 服务通道未启用' }, connectionMonitorAvailable: true,
}

// Runs `feed` in the page every `everyMs` for `seconds` while recording frame intervals.
async function measure(page, seconds, everyMs, feed) {
  return page.evaluate(
    ([secs, every, feedSource]) =>
      new Promise((resolve) => {
        const run = new Function('tick', feedSource)
        const gaps = []
        let last = performance.now()
        let tick = 0
        const end = last + secs * 1000
        const timer = setInterval(() => run(tick++), every)
        const frame = (t) => {
          gaps.push(t - last)
          last = t
          if (t < end) requestAnimationFrame(frame)
          else {
            clearInterval(timer)
            gaps.sort((a, b) => a - b)
            resolve({ frames: gaps.length, p95: gaps[Math.floor(gaps.length * 0.95)], max: gaps[gaps.length - 1] })
          }
        }
        requestAnimationFrame(frame)
      }),
    [seconds, everyMs, feed],
  )
}

describe('stream load', { timeout: 240_000 }, () => {
  test('logs page at 5000 entries per second and connections page at 1000 updates per second over 10000 sessions', async () => {
    const page = await openFrame(env, { clock: false, results: { GetStatus: online } })
    await page.getByRole('button', { name: /^日志，/ }).click()
    await page.getByRole('heading', { name: '实时日志' }).waitFor()
    // 250 entries every 50 ms, in batches of at most 100 as the program sends them.
    const logs = await measure(page, 4, 50, `
      const base = tick * 250
      for (let b = 0; b < 250; b += 100) {
        const events = []
        for (let i = b; i < Math.min(250, b + 100); i++) {
          const c = base + i + 1
          events.push({ type: 'log', cursor: c, entry: { cursor: c, time: new Date().toISOString(), level: c % 9 ? 'INFO' : 'WARN',
            event: 'http_proxy_request', message: 'request ' + c, fields: { host: 'h' + c + '.example', port: 443 } } })
        }
        window.__fake.emit('nbr:logs', { state: 'live', events })
      }`)
    const logRows = await page.locator('.log-row').count()
    console.log(`# logs page, 5000 entries/s: ${logs.frames} frames, p95 ${logs.p95.toFixed(1)} ms, max ${logs.max.toFixed(1)} ms, ${logRows} row elements`)

    const sessions = Array.from({ length: 10000 }, (_, i) => ({ id: 's' + i, kind: 'https', state: 'active', hostname: 'site' + i + '.example',
      target: 'caddy', matchedRules: [{ id: 'r1', title: '视频' }], matchedRuleCount: 1, sourceAddress: '127.0.0.1:' + (1000 + i),
      startedAt: new Date(Date.now() - i * 1000).toISOString(), uploadBytes: i, downloadBytes: i * 10, uploadBytesPerSecond: 0, downloadBytesPerSecond: 0 }))
    await page.evaluate((s) => window.__fake.emit('nbr:connections', { state: 'live', reset: true, epoch: 'load', trafficGeneration: 1,
      uploadTotalBytes: 0, downloadTotalBytes: 0, cursor: 1, activeCount: s.length, recentCount: 0, untrackedActive: 0, upserts: s }), sessions)
    await page.getByRole('button', { name: /^连接，/ }).click()
    await page.getByRole('button', { name: '活动 10000' }).waitFor()
    await page.locator('.conn-table').evaluate((el) => (el.scrollTop = 38 * 5000))
    // One coalesced batch a second carrying 1000 changed sessions, plus a traffic record.
    const conns = await measure(page, 4, 1000, `
      const upserts = []
      for (let i = 0; i < 1000; i++) {
        const n = (tick * 1000 + i) % 10000
        upserts.push({ id: 's' + n, kind: 'https', state: 'active', hostname: 'site' + n + '.example', target: 'caddy',
          matchedRules: [], matchedRuleCount: 0, sourceAddress: '127.0.0.1:1', startedAt: new Date(Date.now() - n * 1000).toISOString(),
          uploadBytes: tick, downloadBytes: tick * 10, uploadBytesPerSecond: 5, downloadBytesPerSecond: 50 })
      }
      window.__fake.emit('nbr:connections', { state: 'live', reset: false, epoch: 'load', trafficGeneration: 1,
        uploadTotalBytes: tick * 1000, downloadTotalBytes: tick * 5000, cursor: tick + 2, activeCount: 10000, recentCount: 0,
        untrackedActive: 0, upserts })
      window.__fake.emit('nbr:traffic', { epoch: 'load', cursor: tick + 2, sampledAt: Date.now(), trafficGeneration: 1,
        uploadTotalBytes: tick * 1000, downloadTotalBytes: tick * 5000 })`)
    const connRows = await page.locator('.conn-table [role="rowgroup"] [role="row"]').count()
    console.log(`# connections page, 10000 sessions, 1000 updates/s: ${conns.frames} frames, p95 ${conns.p95.toFixed(1)} ms, max ${conns.max.toFixed(1)} ms, ${connRows} row elements`)
    assert.ok(logRows < 100 && connRows < 100)
    await page.close()
  })
})
