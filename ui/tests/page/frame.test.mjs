import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { axeViolations, ensureArtifacts, fakeCount, frameCall, mountedFrame, openFrame, useBrowser } from './harness.mjs'

const env = useBrowser()

describe('frame', { timeout: 240_000 }, () => {
  test('renders in both themes without serious accessibility violations', async () => {
    const dir = ensureArtifacts()
    for (const scheme of ['light', 'dark']) {
      const page = await openFrame(env, { colorScheme: scheme, clock: false })
      await page.getByText('后端已连接').waitFor()
      assert.equal(await page.getAttribute('html', 'data-theme'), scheme)
      assert.equal(await page.title(), 'Nimbarra V15')
      await page.locator('.nav-line', { hasText: '1 / 2 规则启用' }).waitFor()
      await page.screenshot({ path: join(dir, `frame-${scheme}.png`) })
      assert.deepEqual(await axeViolations(page), [])
      await page.close()
    }
  })

  test('with reduced motion nothing on the page moves for longer than 1 ms, the toast progress line included', async () => {
    const page = await openFrame(env, { clock: false })
    await frameCall(page, 'feedback.toast', '正在处理', 'info', 60_000)
    await page.locator('.toast-progress').waitFor()
    const slow = await page.evaluate(() => {
      const secs = (v) => Math.max(...v.split(',').map((x) => parseFloat(x) * (x.trim().endsWith('ms') ? 0.001 : 1)))
      const found = []
      for (const el of document.querySelectorAll('*')) {
        for (const pseudo of [null, '::before', '::after']) {
          const cs = getComputedStyle(el, pseudo)
          const moves = (cs.transitionProperty !== 'none' && secs(cs.transitionDuration) > 0.001) ||
            (cs.animationName !== 'none' && secs(cs.animationDuration) > 0.001)
          if (moves) found.push(`${el.className || el.tagName}${pseudo ?? ''}`)
        }
      }
      return found
    })
    assert.deepEqual(slow, [])
    await page.close()
  })

  test('the page shell paints the frame before the application runs, in both themes, and the application replaces it', async () => {
    const dir = ensureArtifacts()
    const backgrounds = {}
    for (const scheme of ['light', 'dark']) {
      // Everything the entry script loads is held back: what shows is the page shell alone.
      const held = []
      let release
      const released = new Promise((r) => (release = r))
      const page = await openFrame(env, {
        colorScheme: scheme,
        clock: false,
        waitFor: '.frame',
        beforeLoad: (p) =>
          p.route('**/app-*.js', async (route) => {
            held.push(route.request().url())
            await released
            await route.continue()
          }),
      })
      await page.waitForFunction(() => document.querySelector('.statusbar')?.textContent === '正在连接后端')
      for (let i = 0; i < 100 && held.length === 0; i++) await new Promise((r) => setTimeout(r, 50))
      assert.ok(held.length > 0, 'the entry script asked for the application')
      assert.equal(await page.evaluate(() => document.querySelector('#app').hasAttribute('data-v-app')), false)
      assert.equal(await fakeCount(page, 'GetStatus'), 0)
      assert.equal(await page.getAttribute('html', 'data-theme'), scheme)
      backgrounds[scheme] = await page.evaluate(() => getComputedStyle(document.querySelector('.sidebar')).backgroundColor)
      for (const name of ['服务', '设置', '连接', '日志', '关于']) {
        await page.locator('.nav-item .nav-name', { hasText: name }).waitFor()
      }
      await page.screenshot({ path: join(dir, `static-frame-${scheme}.png`) })
      assert.deepEqual(await axeViolations(page), [], scheme)

      release()
      await page.waitForSelector(mountedFrame)
      await page.getByText('后端已连接').waitFor()
      assert.deepEqual(
        await page.evaluate(() => ['.frame', '.titlebar', '.sidebar', '.statusbar', 'main'].map((s) => document.querySelectorAll(s).length)),
        [1, 1, 1, 1, 1],
      )
      await page.close()
    }
    assert.notEqual(backgrounds.light, backgrounds.dark)
  })

  test('first render time (printed, not asserted)', async () => {
    const samples = []
    for (let i = 0; i < 5; i++) {
      const page = await openFrame(env, { clock: false })
      await page.waitForFunction(() => performance.getEntriesByName('nbr-frame-rendered').length > 0)
      samples.push(await page.evaluate(() => performance.getEntriesByName('nbr-frame-rendered')[0].startTime))
      await page.close()
    }
    samples.sort((a, b) => a - b)
    console.log(`# navigation to first frame render: median ${samples[2].toFixed(1)} ms (min ${samples[0].toFixed(1)}, max ${samples[4].toFixed(1)})`)
  })

  test('the error report is presentable', async () => {
    const dir = ensureArtifacts()
    // axe waits on timers, so this page keeps a running clock.
    const page = await openFrame(env, { colorScheme: 'light', clock: false })
    await frameCall(page, 'feedback.toast', '正在检查并连接后端', 'info', 30000, true)
    await frameCall(page, 'feedback.error', '无法监听服务端口',
      '监听地址 0.0.0.0:443 已被占用或不可用\n可能占用该端口的监听进程：nginx (PID 812)')
    await frameCall(page, 'feedback.error', 'hosts 文件操作失败', '写入 hosts 失败：permission denied')
    await page.getByRole('dialog', { name: '错误详情' }).waitFor()
    await page.screenshot({ path: join(dir, 'report-light.png') })
    assert.deepEqual(await axeViolations(page), [])
    await page.close()
  })

  test('preview without a bridge says so', async () => {
    const page = await openFrame(env, { bridge: false, clock: false })
    await page.locator('.statusbar', { hasText: '浏览器预览不连接本机后端' }).waitFor()
    await page.close()
  })

  // Last in the file: the clock it installs stays with the browser context.
  test('pages other than the first load on first use', async () => {
    const chunks = []
    const page = await openFrame(env, {
      beforeLoad: (p) => p.on('request', (r) => /\/app-[^/]*\.js$/.test(r.url()) && chunks.push(r.url())),
    })
    // The clock stands still, so nothing is fetched ahead; a click loads the page it opens.
    await page.getByRole('heading', { name: '服务与规则' }).waitFor()
    const logsChunk = () => chunks.some((u) => u.includes('LogsPage'))
    assert.equal(logsChunk(), false)
    await page.getByRole('button', { name: /^日志，/ }).click()
    await page.locator('.nav-item[aria-current="page"][data-page="logs"]').waitFor()
    const heading = page.getByRole('heading', { name: '实时日志' })
    // The page transition waits on animation frames, which run with the clock.
    for (let i = 0; i < 40 && !(await heading.isVisible()); i++) await page.clock.runFor(20)
    await heading.waitFor({ timeout: 1000 })
    assert.ok(logsChunk(), 'the logs page came in its own chunk')
    await page.close()
  })
})
