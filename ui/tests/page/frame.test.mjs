import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { axeViolations, ensureArtifacts, frameCall, openFrame, useBrowser } from './harness.mjs'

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
})
