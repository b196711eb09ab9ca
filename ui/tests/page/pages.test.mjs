// The logs page, the connections page and the side-bar traffic meter against the fake bridge.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { axeViolations, ensureArtifacts, fakeArgs, fakeCount, openFrame, useBrowser, mountedFrame } from './harness.mjs'

const env = useBrowser()

const online = {
  serviceState: 'online', connection: 'online', transport: 'ipc', compatible: true, daemonVersion: '15.0.9',
  platform: 'linux', engine: 'running', generation: 1, components: [], message: '控制面已连接', serviceMessage: '',
  trial: { state: 'inactive', message: 'V15 服务通道未启用' }, connectionMonitorAvailable: true,
}
const markup = '<img src=x onerror="window.__pwned=1"><b>粗体</b>'
const MB = 1024 * 1024

const setResult = (page, method, spec) => page.evaluate(([m, s]) => window.__fake.set(m, s), [method, spec])

// Log events with cursors from..to; every fifth is a DNS query, every seventh an error.
function logEvents(from, to) {
  const out = []
  for (let c = from; c <= to; c++) {
    const dns = c % 5 === 0
    out.push({ type: 'log', cursor: c, entry: {
      cursor: c, time: '2026-12-15T10:00:00Z', level: c % 7 === 0 ? 'ERROR' : 'INFO', component: 'engine',
      event: dns ? 'dns_query' : 'http_proxy_request', message: dns ? '' : `request ${c}`,
      fields: dns ? { domain: `d${c}.example`, queryType: 'A' } : { host: `host${c}.video.net`, port: 443 },
    } })
  }
  return out
}

const emitLogs = (page, events, state = 'live') =>
  page.evaluate(([e, s]) => window.__fake.emit('nbr:logs', { state: s, events: e }), [events, state])

function session(i, over = {}) {
  return {
    id: `s${i}`, kind: 'https', state: 'active', hostname: `site${i}.example`, target: 'caddy',
    matchedRules: [{ id: 'r1', title: '视频' }], matchedRuleCount: 1, sourceAddress: `127.0.0.1:${5000 + i}`,
    startedAt: new Date(Date.parse('2026-12-15T09:00:00Z') + i * 1000).toISOString(),
    uploadBytes: i * 100, downloadBytes: i * 1000, uploadBytesPerSecond: 0, downloadBytesPerSecond: 0, ...over,
  }
}
function resetBatch(sessions, over = {}) {
  return { state: 'live', reset: true, epoch: 'e1', trafficGeneration: 1, uploadTotalBytes: 0, downloadTotalBytes: 0,
    cursor: 1, activeCount: sessions.filter((s) => s.state !== 'closed').length, recentCount: 0, untrackedActive: 0,
    upserts: sessions, ...over }
}

async function gotoPage(page, name, { clock = true } = {}) {
  await page.getByRole('button', { name: new RegExp(`^${name}，`) }).click()
  // A page's first visit waits for its chunk; the transition then runs with the clock.
  await page.locator('.nav-item[aria-current="page"] .nav-name', { hasText: new RegExp(`^${name}$`) }).waitFor()
  if (clock) await page.clock.runFor(400)
}

// First in the file: the page clock belongs to the browser context, and the later tests install it.
describe('pages are accessible', { timeout: 240_000 }, () => {
  test('logs and connections pages in both themes', async () => {
    const dir = ensureArtifacts()
    for (const scheme of ['light', 'dark']) {
      const page = await openFrame(env, {
        colorScheme: scheme,
        clock: false,
        results: {
          GetStatus: online,
          StartLogStream: { state: 'live', events: logEvents(1, 60) },
          StartConnectionStream: resetBatch([session(1), session(2), session(3, { state: 'closed', endedAt: '2026-12-15T09:30:00Z' })],
            { untrackedActive: 2 }),
        },
      })
      await gotoPage(page, '日志', { clock: false })
      await page.locator('.log-row').first().waitFor()
      await page.screenshot({ path: join(dir, `logs-${scheme}.png`) })
      assert.deepEqual(await axeViolations(page), [], `logs ${scheme}`)
      await gotoPage(page, '连接', { clock: false })
      await page.locator('[data-id="s1"]').click()
      await page.screenshot({ path: join(dir, `connections-${scheme}.png`) })
      assert.deepEqual(await axeViolations(page), [], `connections ${scheme}`)
      await page.close()
    }
  })
})

describe('empty pages are accessible', { timeout: 240_000 }, () => {
  test('connections and logs with nothing to show and with a search that matches nothing', async () => {
    const cases = [
      ['连接', resetBatch([]), { state: 'live', events: [] }, '', '当前没有活动转发会话'],
      ['连接', resetBatch([session(1)]), { state: 'live', events: [] }, 'no-such-host', '没有匹配的转发会话'],
      ['日志', resetBatch([]), { state: 'live', events: [] }, '', ''],
      ['日志', resetBatch([]), { state: 'live', events: logEvents(1, 5) }, 'no-such-text', ''],
    ]
    for (const [name, connections, logs, search, shown] of cases) {
      const page = await openFrame(env, {
        clock: false,
        results: { GetStatus: online, StartConnectionStream: connections, StartLogStream: logs },
      })
      await gotoPage(page, name, { clock: false })
      if (search) await page.getByRole('searchbox').fill(search)
      await page.locator('.empty').waitFor()
      if (shown) await page.locator('.empty', { hasText: shown }).waitFor()
      assert.deepEqual(await axeViolations(page), [], `${name} ${search || 'empty'}`)
      await page.close()
    }
  })
})

describe('logs page', { timeout: 240_000 }, () => {
  test('filters, wildcard search, the virtual list, detail text and clearing', async () => {
    const page = await openFrame(env, {
      results: {
        GetStatus: online,
        StartLogStream: { state: 'live', events: logEvents(1, 40) },
        SaveConfig: { ok: true, message: '', config: { revision: 2, settings: { logs: { filterDNSQueries: true } } } },
      },
    })
    await gotoPage(page, '日志')
    await page.getByRole('heading', { name: '实时日志' }).waitFor()
    await page.locator('.log-row').first().waitFor()
    const [[policy, after]] = (await fakeArgs(page, 'StartLogStream')).slice(-1)
    assert.deepEqual([policy, after], ['auto', 0])

    // 1200 more entries: the window keeps 1000, the document only what the viewport needs.
    await emitLogs(page, logEvents(41, 1240))
    await page.clock.runFor(100)
    const listHeight = await page.locator('.log-list').evaluate((el) => el.clientHeight)
    const rendered = await page.locator('.log-row').count()
    console.log(`# logs page: ${rendered} row elements for 1000 entries in a ${listHeight}px list`)
    assert.ok(rendered <= Math.ceil(listHeight / 30) + 24 + 12, `rendered ${rendered} rows for ${listHeight}px`)
    assert.ok(rendered >= Math.ceil(listHeight / 30), `rendered ${rendered} rows for ${listHeight}px`)
    assert.equal(await page.locator('.log-list .vlist-spacer').evaluate((el) => el.style.height), `${1000 * 30}px`)
    // Following: the newest entry is in view.
    await page.locator('.log-message', { hasText: 'request 1239' }).waitFor()
    assert.equal(await page.locator('.logs-status').textContent(), '本次运行保留最近 1000 条日志')

    // Level, then a plain term plus a wildcard term (ANDed over different texts).
    await page.getByRole('button', { name: '日志等级：全部等级' }).click()
    await page.getByRole('option', { name: '错误' }).click()
    await page.getByRole('searchbox', { name: '搜索日志' }).fill('request host12??.video.*')
    await page.clock.runFor(50)
    const titles = await page.locator('.log-message').allTextContents()
    // Errors are the multiples of 7 with a host "host12??": 1204, 1211, 1218, 1232, 1239 (1225 is a DNS query).
    assert.deepEqual(titles, ['request 1204', 'request 1211', 'request 1218', 'request 1232', 'request 1239'])

    // The DNS filter is the saved setting: it reads and writes the configuration.
    await page.getByRole('searchbox', { name: '搜索日志' }).fill('')
    await page.getByRole('button', { name: '日志等级：错误' }).click()
    await page.getByRole('option', { name: '全部等级' }).click()
    assert.equal(await page.locator('.log-title', { hasText: 'DNS 查询' }).count() > 0, true)
    await page.getByRole('checkbox', { name: '隐藏 DNS 查询' }).check()
    await page.clock.runFor(50)
    const saved = await fakeArgs(page, 'SaveConfig')
    assert.equal(saved.length, 1)
    assert.equal(saved[0][2].logs.filterDNSQueries, true)
    assert.equal(await page.locator('.log-title', { hasText: 'DNS 查询' }).count(), 0)

    // Daemon markup is text, in the row and in the dialog.
    await emitLogs(page, [{ type: 'log', cursor: 2000, entry: { cursor: 2000, time: '2026-12-15T10:00:00Z', level: 'WARN',
      event: 'custom_event', message: markup, fields: { output: markup } } }])
    await page.getByRole('region', { name: '日志列表' }).focus()
    await page.keyboard.press('End')
    await page.clock.runFor(50)
    const row = page.getByRole('button', { name: `查看完整日志：${markup}` })
    await row.click()
    const dialog = page.getByRole('dialog', { name: '完整日志' })
    await dialog.waitFor()
    assert.match(await dialog.locator('.log-detail').textContent(), /消息：<img src=x onerror="window.__pwned=1"><b>粗体<\/b>/)
    assert.equal(await page.locator('.log-detail img, .log-row img, .log-row b').count(), 0)
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    await dialog.getByRole('button', { name: '复制完整日志' }).click()
    await page.locator('.toast', { hasText: '完整日志已复制' }).waitFor()
    const [[copied]] = await fakeArgs(page, 'ClipboardSetText')
    assert.match(copied, /^规范化内容\n时间：/)
    await dialog.getByRole('button', { name: '关闭' }).last().click()

    // Clearing hides everything so far, also after leaving and coming back.
    await page.getByRole('button', { name: '清空当前日志' }).click()
    assert.equal(await page.locator('.log-row').count(), 0)
    await gotoPage(page, '服务')
    await setResult(page, 'StartLogStream', { state: 'live', events: logEvents(1990, 2010).concat(logEvents(2001, 2002)) })
    await gotoPage(page, '日志')
    await page.locator('.log-row').first().waitFor()
    const [, resumeAfter] = (await fakeArgs(page, 'StartLogStream')).at(-1)
    assert.equal(resumeAfter, 2000)
    const cursors = await page.locator('.log-message').allTextContents()
    assert.deepEqual(cursors, ['request 2001', 'request 2002', 'request 2003', 'request 2004', 'request 2006',
      'request 2007', 'request 2008', 'request 2009'])
    await page.close()
  })

  test('pause freezes the view while batches keep arriving; a gap shows its notice', async () => {
    const page = await openFrame(env, {
      results: { GetStatus: online, StartLogStream: { state: 'live', events: logEvents(1, 3) } },
    })
    await gotoPage(page, '日志')
    await page.locator('.log-row').first().waitFor()
    await page.getByRole('button', { name: '暂停' }).click()
    await emitLogs(page, logEvents(4, 6))
    assert.equal(await page.locator('.log-row').count(), 3)
    assert.equal(await page.locator('.logs-status').textContent(), '本次运行保留最近 1000 条日志')
    await page.getByRole('button', { name: '继续' }).click()
    assert.equal(await page.locator('.log-row').count(), 6)
    assert.equal(await page.locator('.logs-status').textContent(), '日志视图已恢复实时更新。')
    await emitLogs(page, [{ type: 'gap', earliestCursor: 50 }, ...logEvents(51, 51)])
    await page.clock.runFor(100) // the list shows a batch at the next frame
    await page.locator('.notice', { hasText: '部分较早日志已丢失，已从当前可用位置继续显示。' }).waitFor()
    assert.equal(await page.locator('.log-row').count(), 1)
    // A gap while paused empties the window underneath; the view can still be resumed.
    await page.getByRole('button', { name: '暂停' }).click()
    await emitLogs(page, [{ type: 'gap', earliestCursor: 90 }])
    await page.clock.runFor(100)
    assert.equal(await page.locator('.log-row').count(), 1)
    await page.getByRole('button', { name: '继续' }).click({ timeout: 5000 })
    await page.locator('.log-row').first().waitFor({ state: 'detached' })
    await page.close()
  })

  test('offline and preview status lines', async () => {
    const page = await openFrame(env, {
      results: { GetStatus: { ...online, connection: 'offline', message: '后端未连接' }, StartLogStream: { state: 'live', events: logEvents(1, 2) } },
    })
    await gotoPage(page, '日志')
    await page.locator('.logs-status', { hasText: '后端未连接，正在显示 GUI 保留的最近日志。' }).waitFor()
    assert.equal(await page.getByRole('button', { name: '导出日志' }).isDisabled(), true)
    await setResult(page, 'StartLogStream', { $error: 'bridge down' })
    await gotoPage(page, '服务')
    await gotoPage(page, '日志')
    await page.locator('.logs-status', { hasText: '浏览器预览不连接本机日志。' }).waitFor()
    await page.close()
  })
})

describe('connections page', { timeout: 240_000 }, () => {
  test('select by click and Shift click, disconnect through the menu with at most 8 in flight', async () => {
    const sessions = Array.from({ length: 20 }, (_, i) => session(i + 1))
    const page = await openFrame(env, {
      results: {
        GetStatus: online,
        StartConnectionStream: resetBatch(sessions),
        DisconnectConnection: { $hold: true, then: { ok: true, message: '已发出强制断开请求' } },
      },
    })
    await gotoPage(page, '连接')
    await page.getByRole('button', { name: '活动 20' }).waitFor()
    const rows = page.locator('.conn-table [role="rowgroup"] [role="row"]')
    // Newest start first: s20 on top.
    await rows.first().click()
    await page.locator('.conn-table').evaluate((el) => (el.scrollTop = el.scrollHeight))
    await page.locator('[data-id="s1"]').click({ modifiers: ['Shift'] })
    assert.equal(await page.locator('[role="row"][aria-selected="true"]').count() > 0, true)
    await page.locator('[data-id="s1"]').click({ button: 'right' })
    const menu = page.getByRole('menu', { name: '选中连接操作' })
    await menu.waitFor()
    await menu.getByRole('menuitem', { name: '断开选中的 20 条连接' }).click()
    const dialog = page.getByRole('dialog', { name: '断开选中的 20 条连接' })
    await dialog.waitFor()
    await dialog.getByText('其他：另有 15 条连接').waitFor()
    await dialog.getByRole('button', { name: '断开选中连接' }).click()
    const held = []
    for (let round = 0; round < 3; round++) {
      // Answers and the next requests travel through promise callbacks only; an evaluate lets them settle.
      await page.evaluate(() => new Promise((r) => queueMicrotask(r)))
      held.push(await page.evaluate(() => window.__fake.heldCount('DisconnectConnection')))
      await page.evaluate(() => window.__fake.release('DisconnectConnection'))
    }
    assert.deepEqual(held, [8, 8, 4])
    await dialog.waitFor({ state: 'detached' })
    const sent = await fakeArgs(page, 'DisconnectConnection')
    assert.equal(sent.length, 20)
    assert.deepEqual(sent[0].slice(0, 2), ['auto', 'e1'])
    assert.deepEqual(new Set(sent.map((a) => a[2])), new Set(sessions.map((s) => s.id)))
    assert.equal(await page.locator('[role="row"][aria-selected="true"]').count(), 0)
    await page.close()
  })

  test('failures keep only the failed sessions; ended sessions are not failures; keyboard menu', async () => {
    const sessions = [session(1), session(2), session(3, { hostname: markup })]
    const page = await openFrame(env, {
      results: {
        GetStatus: online,
        StartConnectionStream: resetBatch(sessions),
        DisconnectConnection: { $queue: [
          { ok: false, errorCode: 'connection_not_found', message: '会话不存在' },
          { ok: false, errorCode: 'daemon_busy', message: '后端繁忙' },
          { ok: true, message: '已发出强制断开请求' },
        ] },
      },
    })
    await gotoPage(page, '连接')
    await page.locator('[data-id="s3"]').click()
    await page.locator('[data-id="s2"]').click({ modifiers: ['Control'] })
    await page.locator('[data-id="s1"]').click({ modifiers: ['Control'] })
    // Shift+F10 on a focused selected row keeps the selection and opens the menu there.
    await page.locator('[data-id="s1"]').focus()
    await page.keyboard.press('Shift+F10')
    await page.getByRole('menuitem', { name: '断开选中的 3 条连接' }).click()
    const dialog = page.getByRole('dialog', { name: '断开选中的 3 条连接' })
    await dialog.getByRole('button', { name: '断开选中连接' }).click()
    // One failed session is left, so the dialog now speaks of one.
    const left = page.getByRole('dialog', { name: '强制断开转发会话' })
    await left.getByText('1 条连接断开失败：后端繁忙').waitFor()
    assert.deepEqual(await page.locator('[role="row"][aria-selected="true"]').evaluateAll((els) => els.map((e) => e.dataset.id)), ['s2'])
    // The hostname with markup stays text.
    assert.equal(await page.locator('.conn-hostname', { hasText: '<img' }).count(), 1)
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    await page.close()
  })

  test('arrow keys skip rows that cannot take focus', async () => {
    const sessions = [session(1), session(2, { state: 'disconnecting' }), session(3), session(4, { state: 'disconnecting' })]
    const page = await openFrame(env, { results: { GetStatus: online, StartConnectionStream: resetBatch(sessions) } })
    await gotoPage(page, '连接')
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('data-id') ?? document.activeElement?.tagName)
    // Newest first: s4 (disconnecting), s3, s2 (disconnecting), s1.
    await page.locator('[data-id="s3"]').focus()
    const steps = [['ArrowDown', 's1'], ['ArrowDown', 's1'], ['ArrowUp', 's3'], ['ArrowUp', 's3']]
    for (const [key, want] of steps) {
      await page.keyboard.press(key)
      await page.clock.runFor(50)
      assert.equal(await focused(), want, `${key} to ${want}`)
    }
    await page.close()
  })

  test('focus goes back to the row after the menu and its dialog close, or to its neighbour when it ended', async () => {
    const sessions = [session(1), session(2), session(3)]
    const page = await openFrame(env, {
      results: {
        GetStatus: online,
        StartConnectionStream: resetBatch(sessions),
        DisconnectConnection: { $hold: true, then: { ok: true, message: '已发出强制断开请求' } },
      },
    })
    await gotoPage(page, '连接')
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('data-id') ?? document.activeElement?.tagName)
    const openMenu = async () => {
      await page.locator('[data-id="s1"]').focus()
      await page.keyboard.press('Shift+F10')
      await page.getByRole('menuitem', { name: '强制断开' }).waitFor()
    }
    await openMenu()
    await page.keyboard.press('Escape')
    await page.getByRole('menu').waitFor({ state: 'detached' })
    assert.equal(await focused(), 's1', 'menu closed with Escape')

    await openMenu()
    await page.keyboard.press('Enter')
    const dialog = page.getByRole('dialog', { name: '强制断开转发会话' })
    await dialog.waitFor()
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
    assert.equal(await focused(), 's1', 'dialog cancelled')

    await openMenu()
    await page.keyboard.press('Enter')
    await dialog.getByRole('button', { name: '强制断开' }).click()
    await page.evaluate(() => window.__fake.emit('nbr:connections', { state: 'live', epoch: 'e1', cursor: 2, removed: ['s1'] }))
    await page.locator('[data-id="s1"]').waitFor({ state: 'detached' })
    await page.evaluate(() => window.__fake.release('DisconnectConnection'))
    await dialog.waitFor({ state: 'detached' })
    await page.clock.runFor(50)
    // s1 was last (newest first: s3, s2, s1); the row now last takes focus.
    assert.equal(await focused(), 's2', 'session ended')
    await page.close()
  })

  test('disconnect all names the untracked sessions and keeps the dialog open on failure', async () => {
    const page = await openFrame(env, {
      results: {
        GetStatus: online,
        StartConnectionStream: resetBatch([session(1), session(2, { state: 'disconnecting' })], { untrackedActive: 4 }),
        DisconnectAllConnections: { $queue: [{ ok: false, errorCode: 'connection_epoch_mismatch', message: '' }, { ok: true, message: '已发出全部断开请求' }] },
      },
    })
    await gotoPage(page, '连接')
    await page.getByText('当前还有 4 个活动会话因达到跟踪上限未列出，实际转发不受影响。').waitFor()
    await page.locator('[data-id="s2"] .conn-proto', { hasText: 'HTTPS/TCP · 正在断开' }).waitFor()
    await page.getByRole('button', { name: '断开所有' }).click()
    const dialog = page.getByRole('dialog', { name: '断开所有活动会话' })
    await dialog.getByText('将断开本次后端运行中的全部 1 个已跟踪活动会话，不会停止 Caddy 或 ECH 服务。').waitFor()
    await dialog.getByText('另有 4 个达到跟踪上限的活动会话无法逐条断开。').waitFor()
    await dialog.getByRole('button', { name: '断开所有' }).click()
    await dialog.getByText('断开所有活动会话失败').waitFor()
    await dialog.getByRole('button', { name: '断开所有' }).click()
    await dialog.waitFor({ state: 'detached' })
    assert.deepEqual(await fakeArgs(page, 'DisconnectAllConnections'), [['auto', 'e1'], ['auto', 'e1']])
    await page.close()
  })

  test('dragging selects a range and scrolls at the bottom edge; the drag swallows its click', async () => {
    const sessions = Array.from({ length: 60 }, (_, i) => session(i + 1))
    const page = await openFrame(env, { results: { GetStatus: online, StartConnectionStream: resetBatch(sessions) } })
    await gotoPage(page, '连接')
    const table = page.locator('.conn-table')
    const box = await table.boundingBox()
    const first = await page.locator('[data-id="s60"]').boundingBox()
    await page.mouse.move(first.x + 40, first.y + 10)
    await page.mouse.down()
    // Near the bottom edge the list scrolls one row at a time while the range grows.
    await page.mouse.move(first.x + 40, box.y + box.height - 10, { steps: 4 })
    await page.clock.runFor(50 * 10)
    await page.mouse.up()
    const selected = await page.locator('[role="row"][aria-selected="true"]').evaluateAll((els) => els.map((e) => e.dataset.id))
    const scrolled = await table.evaluate((el) => el.scrollTop)
    assert.ok(scrolled >= 38 * 5, `scrolled ${scrolled}`)
    assert.equal(selected[0], 's60')
    assert.ok(selected.length > Math.floor((box.height - 35) / 38), `${selected.length} selected`)
    // The selection is one contiguous run from the starting row.
    const ids = selected.map((id) => Number(id.slice(1)))
    assert.deepEqual(ids, ids.map((_, i) => 60 - i))
    await page.close()
  })

  test('the export reports where it saved, or why not', async () => {
    const page = await openFrame(env, {
      results: { GetStatus: online, ExportDiagnostics: { $queue: [
        { ok: true, message: '日志已导出：/home/u/nbr.zip', savedPath: '/home/u/nbr.zip' },
        { ok: true, message: '已取消导出日志', cancelled: true },
        { ok: false, errorCode: 'diagnostics_export_save_failed', message: '无法保存日志：磁盘已满' },
        { $error: 'bridge down' },
      ] } },
    })
    await gotoPage(page, '日志')
    const exportButton = page.getByRole('button', { name: '导出日志' })
    const status = page.locator('.logs-status')
    await exportButton.click()
    await page.locator('.toast.tone-success', { hasText: '日志已导出：/home/u/nbr.zip' }).waitFor()
    await exportButton.click()
    await status.filter({ hasText: '已取消导出日志' }).waitFor()
    await exportButton.click()
    await page.locator('.toast.tone-warning', { hasText: '无法保存日志：磁盘已满' }).waitFor()
    await exportButton.click()
    await page.locator('.toast.tone-error', { hasText: '日志导出失败' }).waitFor()
    assert.deepEqual(await fakeArgs(page, 'ExportDiagnostics'), [['auto'], ['auto'], ['auto'], ['auto']])
    await page.close()
  })

  test('row elements stay bounded by the viewport with thousands of sessions; epoch change resets', async () => {
    const sessions = Array.from({ length: 3000 }, (_, i) => session(i + 1))
    const page = await openFrame(env, { results: { GetStatus: online, StartConnectionStream: resetBatch(sessions) } })
    await gotoPage(page, '连接')
    await page.getByRole('button', { name: '活动 3000' }).waitFor()
    const rows = page.locator('.conn-table [role="rowgroup"] [role="row"]')
    const box = await page.locator('.conn-table').evaluate((el) => el.clientHeight)
    const bound = Math.ceil(box / 38) + 20 + 10
    assert.ok((await rows.count()) <= bound, `${await rows.count()} rows for ${box}px`)
    await page.locator('.conn-table').evaluate((el) => (el.scrollTop = 38 * 1500))
    await page.clock.runFor(20)
    // The list answers the scroll event on its own time; wait for the rows it brings.
    await page.locator('[data-index="1500"]').waitFor()
    assert.ok((await rows.count()) <= bound)
    console.log(`# connections page: ${await rows.count()} row elements for 3000 sessions in a ${box}px table (scrolled to the middle)`)
    assert.equal(await page.locator('[data-index="1500"]').count(), 1)
    await page.evaluate((b) => window.__fake.emit('nbr:connections', b), resetBatch([session(9)], { epoch: 'e2', reset: false, cursor: 1 }))
    await page.getByRole('button', { name: '活动 1' }).waitFor()
    assert.equal(await rows.count(), 1)
    await page.close()
  })
})

describe('traffic meter', { timeout: 240_000 }, () => {
  test('a pause survives a reload for the same epoch and generation', async () => {
    const page = await openFrame(env, {
      results: { GetStatus: online, StartConnectionStream: resetBatch([], { uploadTotalBytes: 5 * MB, downloadTotalBytes: 5 * MB }) },
    })
    const meter = page.locator('.traffic-meter')
    await page.getByRole('button', { name: /^服务流量，点击暂停统计；.*累计 10\.0 MB$/ }).waitFor()
    await meter.click()
    assert.equal(await meter.getAttribute('aria-pressed'), 'true')
    // 10 MB pass while paused.
    await page.evaluate((mb) => window.__fake.emit('nbr:traffic', { epoch: 'e1', cursor: 2, sampledAt: Date.now(),
      trafficGeneration: 1, uploadTotalBytes: 10 * mb, downloadTotalBytes: 10 * mb }), MB)
    await page.clock.runFor(1100)
    assert.match(await meter.getAttribute('aria-label'), /^服务流量，点击继续统计；上行 0 B\/s，下行 0 B\/s，累计 10\.0 MB$/)
    await meter.click()
    assert.match(await meter.getAttribute('aria-label'), /累计 10\.0 MB$/)

    // The reloaded page starts from the same snapshot (5 MB each way), then the totals grow by 5 and 6 MB.
    await page.reload()
    await page.waitForSelector(mountedFrame)
    await page.getByRole('button', { name: /^服务流量，点击暂停统计；.*累计 0 B$/ }).waitFor()
    await page.evaluate((b) => window.__fake.emit('nbr:connections', b),
      resetBatch([], { cursor: 3, uploadTotalBytes: 10 * MB, downloadTotalBytes: 11 * MB }))
    await page.getByRole('button', { name: /^服务流量，点击暂停统计；.*累计 11\.0 MB$/ }).waitFor()

    // A new traffic generation forgets the exclusions.
    await page.evaluate((b) => window.__fake.emit('nbr:connections', b),
      resetBatch([], { cursor: 4, trafficGeneration: 2, uploadTotalBytes: 10 * MB, downloadTotalBytes: 11 * MB }))
    await page.getByRole('button', { name: /^服务流量，点击暂停统计；.*累计 21\.0 MB$/ }).waitFor()
    await page.close()
  })

  test('rates from traffic records; stale records never reach the meter', async () => {
    const page = await openFrame(env, {
      // Its own epoch: the pause test above left a stored record for e1 in this profile.
      results: { GetStatus: online, StartConnectionStream: resetBatch([], { epoch: 'e7' }) },
    })
    const meter = page.locator('.traffic-meter')
    await page.getByRole('button', { name: /^服务流量，点击暂停统计/ }).waitFor()
    const traffic = (cursor, up, age) => page.evaluate(([c, u, a]) => window.__fake.emit('nbr:traffic', { epoch: 'e7', cursor: c,
      sampledAt: Date.now() - a, trafficGeneration: 1, uploadTotalBytes: u, downloadTotalBytes: 0 }), [cursor, up, age])
    await page.clock.runFor(1000)
    await traffic(2, 2048, 0)
    await page.clock.runFor(10)
    assert.match(await meter.getAttribute('aria-label'), /上行 2\.0 KB\/s，下行 0 B\/s，累计 2\.0 KB$/)
    await page.clock.runFor(1000)
    await traffic(3, 999999, 2500)
    await page.clock.runFor(1100)
    assert.match(await meter.getAttribute('aria-label'), /累计 2\.0 KB$/)
    // Nothing fresh for 1.5 s: the rates fall to zero.
    await page.clock.runFor(2000)
    assert.match(await meter.getAttribute('aria-label'), /上行 0 B\/s/)
    assert.equal(await fakeCount(page, 'StartConnectionStream') >= 1, true)
    await page.close()
  })

  test('a hidden window changes nothing on screen; shown again it is current at once', async () => {
    // Its own epoch, as above: no stored meter record applies.
    const opened = session(1, { startedAt: '2026-12-15T10:00:00Z' })
    const page = await openFrame(env, { results: { GetStatus: online, StartConnectionStream: resetBatch([opened], { epoch: 'e8' }) } })
    await gotoPage(page, '连接')
    const time = page.locator('.conn-table [role="rowgroup"] [role="row"] [role="gridcell"]').nth(7)
    const meter = page.locator('.traffic-meter')
    const traffic = (cursor, up) => page.evaluate(([c, u]) => window.__fake.emit('nbr:traffic', { epoch: 'e8', cursor: c,
      sampledAt: Date.now(), trafficGeneration: 1, uploadTotalBytes: u, downloadTotalBytes: 0 }), [cursor, up])
    const setVisibility = (state) => page.evaluate((v) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => v })
      document.dispatchEvent(new Event('visibilitychange'))
    }, state)
    // The clock and the meter's curve both move while the window is seen.
    await traffic(2, 4096)
    await page.clock.runFor(1000)
    await traffic(3, 8192)
    await page.clock.runFor(1000)
    const before = await time.textContent()
    await page.clock.runFor(1000)
    assert.notEqual(await time.textContent(), before)

    await setVisibility('hidden')
    await page.clock.runFor(100)
    await page.evaluate(() => {
      window.__mutations = 0
      const observer = new MutationObserver((records) => (window.__mutations += records.length))
      for (const el of document.querySelectorAll('.conn-table, .traffic-meter'))
        observer.observe(el, { subtree: true, childList: true, attributes: true, characterData: true })
    })
    for (let c = 4; c < 9; c++) {
      await traffic(c, c * 4096)
      await page.clock.runFor(1000)
    }
    assert.equal(await page.evaluate(() => window.__mutations), 0)

    // Shown again: the session's time and the totals are those of now, before any further tick.
    const shownAt = await page.evaluate(() => Date.now())
    await setVisibility('visible')
    const seconds = Math.floor((shownAt - Date.parse('2026-12-15T10:00:00Z')) / 1000)
    assert.equal(await time.textContent(), `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`)
    assert.match(await meter.getAttribute('aria-label'), /累计 32\.0 KB$/)
    await page.close()
  })
})
