import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { fakeArgs, fakeCount, frameCall, openFrame, useBrowser, mountedFrame } from './harness.mjs'

const env = useBrowser()

const online = {
  serviceState: 'online', connection: 'online', transport: 'ipc', compatible: true, daemonVersion: '15.0.9',
  platform: 'linux', engine: 'stopped', generation: 1, components: [], message: '控制面已连接', serviceMessage: '',
  trial: { state: 'inactive', message: 'V15 服务通道未启用' }, connectionMonitorAvailable: true,
}
const launchOn = { ok: true, message: '', config: { revision: 1, settings: { engine: { startServiceOnAppLaunch: true } } } }
const runningOp = { ok: true, message: '', operationId: 'op-1', operation: { id: 'op-1', state: 'running', message: '' } }

async function open(options) {
  return openFrame(env, options)
}

const setResult = (page, method, spec) => page.evaluate(([m, s]) => window.__fake.set(m, s), [method, spec])

describe('control flows', { timeout: 240_000 }, () => {
  test('a start on launch polls the operation and succeeds', async () => {
    const page = await open({
      results: {
        GetStatus: online,
        GetConfig: launchOn,
        RunEngineAction: runningOp,
        GetEngineOperation: { $queue: [runningOp, runningOp, runningOp, runningOp, runningOp,
          { ok: true, message: '', operation: { id: 'op-1', state: 'succeeded', message: '网络服务已启动' } }] },
      },
    })
    await page.locator('.toast', { hasText: '正在请求后端启动网络服务' }).waitFor()
    await page.locator('.toast-countdown', { hasText: '可能还需等待 40 秒或更长时间' }).waitFor()
    await setResult(page, 'GetStatus', { ...online, engine: 'running' })
    await page.clock.runFor(250 * 6 + 10)
    await page.locator('.toast.tone-success', { hasText: '网络服务已启动' }).waitFor()
    assert.equal(await fakeCount(page, 'GetEngineOperation'), 6)
    assert.equal(await fakeCount(page, 'RunEngineAction'), 1)
    const [[policy, action, key]] = await fakeArgs(page, 'RunEngineAction')
    assert.deepEqual([policy, action], ['auto', 'start'])
    assert.match(key, /^engine-start-[0-9a-f-]{36}$/)
    assert.deepEqual(await fakeArgs(page, 'CompleteEngineStartWindow'), [['main', true]])
    assert.deepEqual(await fakeArgs(page, 'CompleteWindowStartup'), [['main', true]])
    // Running service: "停止并退出" is hidden.
    assert.equal(await page.getByRole('button', { name: '停止并退出' }).count(), 0)
    await page.close()
  })

  test('a start on launch waits for the window name from the handshake', async () => {
    const page = await open({
      results: {
        GetStatus: online,
        GetConfig: launchOn,
        WindowName: { $hold: true, then: 'main' },
        RunEngineAction: { ok: true, message: '', operationId: 'op-1', operation: { id: 'op-1', state: 'succeeded', message: '' } },
      },
    })
    await page.waitForFunction(() => window.__fake.count('ClaimAppLaunchStart') === 1)
    await page.clock.runFor(2000)
    assert.equal(await fakeCount(page, 'BeginEngineStartWindow'), 0)
    assert.equal(await fakeCount(page, 'RunEngineAction'), 0)
    await page.evaluate(() => window.__fake.release('WindowName'))
    await page.waitForFunction(() => window.__fake.count('CompleteEngineStartWindow') === 1)
    assert.deepEqual(await fakeArgs(page, 'BeginEngineStartWindow'), [['main']])
    assert.deepEqual(await fakeArgs(page, 'CompleteEngineStartWindow'), [['main', false]])
    await page.close()
  })

  test('a failed operation opens the report with port guidance, log context and markup shown as text', async () => {
    const markup = '<img src=x onerror="window.__pwned=1"><b>粗体</b>'
    const detail = `监听地址 0.0.0.0:443 已被占用或不可用 ${markup}\n可能占用该端口的监听进程：nginx (PID 812)`
    const page = await open({
      results: {
        GetStatus: online,
        GetConfig: launchOn,
        RunEngineAction: runningOp,
        GetEngineOperation: { ok: true, message: '', operation: { id: 'op-1', state: 'failed', failedComponent: 'forwarder',
          message: '启动失败', detail } },
      },
    })
    await page.evaluate((m) => window.__fake.emit('nbr:logs', { state: 'online', events: [
      { type: 'log', cursor: 7, entry: { cursor: 7, time: new Date(Date.now() - 2000).toISOString(), level: 'ERROR', event: 'forwarder.listen',
        message: `bind failed ${m}`, fields: { error: 'address already in use' } } },
      { type: 'log', cursor: 8, entry: { cursor: 8, time: new Date(Date.now() - 1000).toISOString(), level: 'INFO', message: 'noise' } },
    ] }), markup)
    await page.clock.runFor(300)
    const dialog = page.getByRole('dialog', { name: '错误详情' })
    await dialog.waitFor()
    await dialog.getByRole('heading', { name: '无法监听服务端口' }).waitFor()
    assert.equal(await dialog.locator('.report-owner').textContent(), '可能占用该端口的监听进程：nginx (PID 812)')
    assert.ok((await dialog.textContent()).includes('80/443 端口可能被其他程序监听'))
    assert.ok((await dialog.textContent()).includes(`已被占用或不可用 ${markup}`))
    assert.equal(await dialog.locator('b, img').count(), 0)
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    await dialog.getByText('临近错误日志（按发生时间）').waitFor()
    assert.equal(await dialog.locator('.report-log').count(), 1)
    assert.ok((await dialog.locator('.report-log').textContent()).includes('address already in use'))
    await dialog.getByRole('button', { name: '查看端口排查教程' }).click()
    assert.deepEqual(await fakeArgs(page, 'OpenAboutLink'), [['port-help']])
    assert.equal(await page.locator('.nav-item.current').getAttribute('data-page'), 'service')
    await dialog.getByRole('button', { name: '查看详细日志' }).click()
    assert.equal(await page.getByRole('dialog').count(), 0)
    // The logs page is a chunk fetched on first use; the navigation follows when it has arrived.
    await page.locator('.nav-item.current[data-page="logs"]').waitFor({ timeout: 5000 })
    await page.close()
  })

  test('two error toasts and a report fold into one report of three entries', async () => {
    const page = await open({ results: { GetStatus: online } })
    await frameCall(page, 'feedback.toast', '连接失败', 'error')
    await frameCall(page, 'feedback.toast', '保存失败', 'error')
    await page.locator('.toast.tone-error').nth(1).waitFor()
    await page.clock.runFor(2000)
    await frameCall(page, 'feedback.error', '托盘服务操作失败', '启动失败')
    const dialog = page.getByRole('dialog', { name: '错误详情' })
    await dialog.waitFor()
    assert.equal(await dialog.locator('.report-entry').count(), 3)
    assert.deepEqual(await dialog.locator('.report-entry h3').allTextContents(), ['操作失败', '操作失败', '托盘服务操作失败'])
    assert.equal(await page.locator('.toast').count(), 0)
    await dialog.getByRole('button', { name: '知道了' }).click()
    assert.equal(await page.getByRole('dialog').count(), 0)
    await page.close()
  })

  test('a toast raised under a dialog waits for it to close', async () => {
    const page = await open({ results: { GetStatus: online } })
    await frameCall(page, 'feedback.confirm', '确认操作', '继续吗？')
    await frameCall(page, 'feedback.toast', '设置已保存', 'success', 2000)
    await page.clock.runFor(10_000)
    assert.equal(await page.locator('.toast', { hasText: '设置已保存' }).count(), 0)
    await page.getByRole('dialog', { name: '确认操作' }).getByRole('button', { name: '取消' }).click()
    await page.locator('.toast', { hasText: '设置已保存' }).waitFor()
    await page.clock.runFor(2500)
    assert.equal(await page.locator('.toast', { hasText: '设置已保存' }).count(), 0)
    await page.close()
  })

  test('a window opened for a tray failure shows the error and never starts on launch', async () => {
    const page = await open({ query: '?nbr-tray-error=1', results: { GetStatus: online, GetConfig: launchOn } })
    await page.evaluate(() => window.__fake.emit('nbr:tray-service-error', '启动网络服务失败：<i>端口</i>'))
    const dialog = page.getByRole('dialog', { name: '错误详情' })
    await dialog.getByRole('heading', { name: '托盘服务操作失败' }).waitFor()
    assert.ok((await dialog.textContent()).includes('启动网络服务失败：<i>端口</i>'))
    await page.clock.runFor(3000)
    assert.equal(await fakeCount(page, 'RunEngineAction'), 0)
    assert.equal(await fakeCount(page, 'ClaimAppLaunchStart'), 1)
    await page.close()
  })

  test('a status read still running when the timer fires is followed by exactly one more', async () => {
    const page = await open({ results: { GetStatus: { $hold: true, then: online } } })
    await page.clock.runFor(3000)
    assert.equal(await fakeCount(page, 'GetStatus'), 1)
    await setResult(page, 'GetStatus', online)
    await page.evaluate(() => window.__fake.release('GetStatus'))
    await page.locator('.statusbar', { hasText: '后端已连接' }).waitFor()
    await page.waitForFunction(() => window.__fake.count('GetStatus') === 2)
    await page.clock.runFor(100)
    assert.equal(await fakeCount(page, 'GetStatus'), 2)
    await page.close()
  })
})

describe('frame controls', { timeout: 240_000 }, () => {
  test('window buttons, theme switch and page switching', async () => {
    const page = await open({ results: { GetStatus: online } })
    await page.getByRole('button', { name: '最小化' }).click()
    await page.getByRole('button', { name: '最大化' }).click()
    await page.getByRole('button', { name: '隐藏到托盘' }).click()
    for (const m of ['WindowMinimise', 'WindowToggleMaximise', 'WindowClose']) assert.equal(await fakeCount(page, m), 1, m)
    await page.evaluate(() => window.__fake.emit('nbr:window-maximised', null))
    await page.getByRole('button', { name: '还原' }).waitFor()

    // The switch is labelled with the mode in effect.
    await page.getByRole('button', { name: '浅色模式' }).click()
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark')
    assert.equal(await page.evaluate(() => localStorage.getItem('nbr-theme')), 'dark')
    await page.getByRole('button', { name: '深色模式' }).waitFor()
    await page.reload()
    await page.waitForSelector(mountedFrame)
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark')

    await page.getByRole('button', { name: /^日志/ }).click()
    await page.clock.runFor(500)
    // The logs page is a chunk fetched on first use; its transition and focus move run with the clock.
    await page.locator('.titlebar-title', { hasText: 'Nimbarra · 日志' }).waitFor({ timeout: 5000 })
    await page.clock.runFor(500)
    await page.waitForFunction(() => document.activeElement?.classList.contains('page-heading'))
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '实时日志')
    await page.evaluate(() => window.__fake.emit('nbr:connections', { state: 'online', reset: true, activeCount: 1200,
      trafficGeneration: 1, uploadTotalBytes: 0, downloadTotalBytes: 0, cursor: 1, recentCount: 0, untrackedActive: 0 }))
    await page.locator('.nav-line', { hasText: '999+ 活动会话' }).waitFor()
    await page.close()
  })

  test('reload button, update line and a failed update shown at start', async () => {
    const page = await open({
      results: {
        GetStatus: { ...online, engine: 'running', reloadRequired: true },
        RunEngineAction: { ok: true, message: '', operationId: 'op-r', operation: { id: 'op-r', state: 'succeeded', message: '已重载' } },
        GetApplicationUpdateStatus: { success: true, available: true, currentVersion: '15.0.9', latestVersion: '15.1.0',
          message: '', lastUpdateState: 'failed', lastUpdateMessage: '上次更新未完成：安装包校验失败' },
      },
    })
    await page.locator('.toast.tone-error', { hasText: '上次更新未完成：安装包校验失败' }).waitFor()
    await page.getByRole('button', { name: '关于，发现 V15.1.0 更新，发现新版本' }).waitFor()
    await page.getByRole('button', { name: '重载服务' }).click()
    await page.locator('.toast.tone-success', { hasText: '已重载' }).waitFor()
    const [[policy, action, key]] = await fakeArgs(page, 'RunEngineAction')
    assert.deepEqual([policy, action], ['auto', 'reload'])
    assert.match(key, /^engine-reload-/)
    await page.close()
  })

  test('touch switches the input mode and a later mouse move switches it back', async () => {
    const page = await open({ results: { GetStatus: online } })
    const touch = (type) => page.evaluate((t) => {
      const point = new Touch({ identifier: 1, target: document.body, clientX: 200, clientY: 200 })
      window.dispatchEvent(new TouchEvent(t, { touches: t === 'touchend' ? [] : [point], changedTouches: [point] }))
    }, type)
    await touch('touchstart')
    await touch('touchend')
    assert.equal(await page.getAttribute('html', 'data-input'), 'touch')
    await page.mouse.move(300, 300)
    assert.equal(await page.getAttribute('html', 'data-input'), 'touch')
    await page.clock.runFor(1000)
    await page.mouse.move(320, 320)
    assert.equal(await page.getAttribute('html', 'data-input'), 'pointer')
    await page.close()
  })

  test('stop and quit runs once, relabels itself and freezes page switching', async () => {
    const page = await open({ results: { GetStatus: online, StopServiceAndQuit: { $hold: true, then: { success: true, message: '' } } } })
    await page.getByRole('button', { name: '停止并退出' }).click()
    const running = page.getByRole('button', { name: '正在停止并退出' })
    await running.waitFor()
    assert.equal(await running.isDisabled(), true)
    assert.equal(await page.getByRole('button', { name: '退出 UI' }).isDisabled(), true)
    await page.getByRole('button', { name: /^设置/ }).click()
    assert.equal(await page.locator('.nav-item.current').getAttribute('data-page'), 'service')
    await page.clock.runFor(200)
    assert.equal(await fakeCount(page, 'StopServiceAndQuit'), 1)
    // The status is read again 150 ms after the request went out.
    assert.equal(await fakeCount(page, 'GetStatus'), 2)
    await page.evaluate(() => window.__fake.release('StopServiceAndQuit'))
    await page.getByRole('button', { name: '停止并退出' }).waitFor()
    await page.close()
  })

  test('a warning toast leads to the logs page', async () => {
    const page = await open({ results: { GetStatus: online } })
    await frameCall(page, 'feedback.toast', '操作仍在后台运行，请查看运行状态与日志', 'warning', 10_000)
    const toast = page.locator('.toast.tone-warning')
    await toast.getByRole('button', { name: '查看详细日志' }).click()
    await page.clock.runFor(500)
    assert.equal(await toast.count(), 0)
    // The logs page is a chunk fetched on first use: its title follows when it has arrived.
    await page.locator('.titlebar-title', { hasText: 'Nimbarra · 日志' }).waitFor({ timeout: 5000 })
    await page.close()
  })
})
