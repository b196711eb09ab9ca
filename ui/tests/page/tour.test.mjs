import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { axeViolations, fakeArgs, frameCall, openFrame, useBrowser } from './harness.mjs'

const env = useBrowser()

const online = {
  serviceState: 'online', connection: 'online', transport: 'ipc', compatible: true, daemonVersion: '15.0.9',
  platform: 'linux', engine: 'stopped', generation: 1, components: [], message: '控制面已连接', serviceMessage: '',
  trial: { state: 'inactive', message: 'V15 服务通道未启用' }, connectionMonitorAvailable: true, serviceInstalled: true,
}
const catalog = {
  ok: true, message: '', revision: 7, enabled: ['steam'], quicEnabled: [],
  rules: [
    { id: 'steam', title: 'Steam 商店', group: '游戏', key: 'store', supported: true },
    { id: 'gh', title: 'GitHub', group: '开发', supported: true },
  ],
}
const setResult = (page, method, spec) => page.evaluate(([m, s]) => window.__fake.set(m, s), [method, spec])

async function stepTo(page, title) {
  await page.locator('.tour-title', { hasText: title }).waitFor({ timeout: 15_000 })
}

// The settings page marks its sections; these stand in for it.
const addSections = (page) =>
  page.evaluate(() => {
    const host = document.querySelector('.page-area .page')
    for (const s of ['takeover', 'startup', 'cdn']) {
      const el = document.createElement('div')
      el.dataset.settingsSection = s
      el.textContent = s
      el.style.height = '80px'
      host.append(el)
    }
  })

// Keeps the settings page's section `name` unmarked (as a page without it would be) until shown again.
const hideSection = (page, name) =>
  page.evaluate((n) => {
    const strip = () =>
      document.querySelectorAll(`[data-settings-section="${n}"]`).forEach((el) => {
        el.dataset.hiddenSection = n
        delete el.dataset.settingsSection
      })
    strip()
    window.__sectionHider = new MutationObserver(strip)
    window.__sectionHider.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-settings-section'] })
  }, name)
const showSections = (page) =>
  page.evaluate(() => {
    window.__sectionHider?.disconnect()
    document.querySelectorAll('[data-hidden-section]').forEach((el) => (el.dataset.settingsSection = el.dataset.hiddenSection))
  })

describe('first-run tour', { timeout: 240_000 }, () => {
  for (const colorScheme of ['light', 'dark']) {
    test(`from the first start to a started service (${colorScheme})`, async () => {
      const page = await openFrame(env, {
        colorScheme,
        clock: false,
        tour: 'fresh',
        results: {
          GetStatus: online,
          GetRules: catalog,
          RunEngineAction: { ok: true, message: '', operationId: 'op-1', operation: { id: 'op-1', state: 'succeeded', message: '网络服务已启动' } },
        },
      })
      page.setDefaultTimeout(15_000)
      // Linux: the packages first.
      await stepTo(page, '先准备 Linux 运行依赖')
      assert.equal(await page.getByRole('button', { name: '日志' }).first().isDisabled(), true)
      await page.getByRole('button', { name: '复制 Debian 系列 安装命令' }).click()
      await page.getByText('Debian 系列安装命令已复制。请在 root 终端中执行。').waitFor()
      assert.deepEqual((await fakeArgs(page, 'ClipboardSetText')).at(-1), ['apt install -y libnss3-tools libnetfilter-queue1'])
      assert.deepEqual(await axeViolations(page), [])
      await page.getByRole('button', { name: '我已了解，开始引导' }).click()

      await stepTo(page, '选择需要的服务')
      await page.getByText('第 1 步，共 5 步', { exact: true }).waitFor()
      await page.locator('.tour[data-phase="ready"]').waitFor({ state: 'attached' })
      assert.deepEqual(await axeViolations(page), [])
      await hideSection(page, 'takeover')
      await page.getByRole('button', { name: '下一步' }).click()

      // The settings section is not there: after two seconds, the retry.
      await stepTo(page, '选择网络接管方式')
      await page.getByText('没有找到对应功能区域。你可以重试，或跳过本次引导。').waitFor()
      await showSections(page)
      await page.getByRole('button', { name: '重试' }).click()
      await page.locator('.tour[data-phase="ready"]').waitFor({ state: 'attached' })
      await page.getByRole('button', { name: '下一步' }).click()
      await stepTo(page, '设置启动与窗口行为')
      await page.getByRole('button', { name: '下一步' }).click()
      await stepTo(page, '按需开启 CDN 优选')
      await page.getByRole('button', { name: '下一步' }).click()

      await stepTo(page, '启动服务')
      await page.locator('.tour[data-step="service-control"][data-phase="ready"]').waitFor({ state: 'attached' })
      // The engine runs once the start is asked for: a status read before the click would turn
      // the button into "完成" under the test's hand.
      const started = { ok: true, message: '', operationId: 'op-1', operation: { id: 'op-1', state: 'succeeded', message: '网络服务已启动' } }
      await setResult(page, 'RunEngineAction', { $hold: true, then: started })
      await page.locator('.tour-card').getByRole('button', { name: '启动服务', exact: true }).click()
      await setResult(page, 'GetStatus', { ...online, engine: 'running' })
      await page.evaluate(() => window.__fake.release('RunEngineAction'))
      await page.locator('.tour').waitFor({ state: 'detached' })
      assert.equal(await page.evaluate(() => localStorage.getItem('nbr-v15-onboarding')), '{"version":1,"status":"completed"}')
      assert.deepEqual(await fakeArgs(page, 'CompleteEngineStartWindow'), [['main', true]])
      assert.equal(await page.getByRole('button', { name: '日志' }).first().isDisabled(), false)
      await page.close()
    })
  }

  test('a settings section missing while the document loads is found once the page reports its content', async () => {
    const page = await openFrame(env, { clock: false, tour: 'fresh', results: { GetStatus: online, GetRules: catalog } })
    page.setDefaultTimeout(15_000)
    await page.getByRole('button', { name: '我已了解，开始引导' }).click()
    await stepTo(page, '选择需要的服务')
    await page.locator('.tour[data-phase="ready"]').waitFor({ state: 'attached' })
    const config = { ok: true, conflict: false, message: '', config: { revision: 1, settings: { engine: { startServiceOnAppLaunch: false } } } }
    await setResult(page, 'GetConfig', { $hold: true, then: config })
    await page.getByRole('button', { name: '下一步' }).click()
    await stepTo(page, '选择网络接管方式')
    await page.getByText('没有找到对应功能区域。你可以重试，或跳过本次引导。').waitFor()
    await page.evaluate(() => window.__fake.release('GetConfig'))
    await page.locator('.tour[data-step="network-takeover"][data-phase="ready"]').waitFor({ state: 'attached' })
    await page.close()
  })

  test('Escape on the third step skips the tour for good; a wide window puts the card beside the target', async () => {
    const page = await openFrame(env, {
      clock: false,
      tour: 'fresh',
      results: { GetStatus: { ...online, platform: 'windows' }, GetRules: catalog },
    })
    await page.setViewportSize({ width: 1280, height: 800 })
    await stepTo(page, '选择需要的服务')
    await page.locator('.tour[data-phase="ready"]').waitFor({ state: 'attached' })
    assert.equal(await page.locator('.tour-card').getAttribute('class'), 'tour-card place-right')
    // A dialog raised during the tour stays usable, and its Escape is its own.
    await frameCall(page, 'feedback.alert', '提示', '引导期间的对话框')
    await page.getByRole('dialog', { name: '提示' }).getByRole('button', { name: '知道了' }).click({ timeout: 5000 })
    assert.equal(await page.locator('.tour').count(), 1)
    await page.getByRole('button', { name: '下一步' }).click()
    await stepTo(page, '选择网络接管方式')
    await page.getByRole('heading', { name: '设置', exact: true }).waitFor()
    await addSections(page)
    await page.locator('.tour[data-phase="ready"]').waitFor({ state: 'attached' })
    await page.getByRole('button', { name: '下一步' }).click()
    await stepTo(page, '设置启动与窗口行为')
    await page.keyboard.press('Escape')
    await page.locator('.tour').waitFor({ state: 'detached' })
    await page.getByRole('heading', { name: '服务与规则' }).waitFor()
    assert.equal(await page.evaluate(() => localStorage.getItem('nbr-v15-onboarding')), '{"version":1,"status":"skipped"}')
    await page.close()

    const again = await openFrame(env, { tour: 'keep', results: { GetStatus: online, GetRules: catalog } })
    await again.getByText('已启用 1 / 2').waitFor()
    await again.clock.runFor(500)
    assert.equal(await again.locator('.tour').count(), 0)
    await again.close()
  })

  test("a page's own dialog during the tour takes Escape and keeps Tab inside it", async () => {
    const page = await openFrame(env, {
      clock: false,
      tour: 'fresh',
      results: { GetStatus: { ...online, platform: 'windows' }, GetRules: catalog },
    })
    await page.locator('.tour[data-step="service-list"][data-phase="ready"]').waitFor({ state: 'attached' })
    const dialog = page.getByRole('dialog', { name: 'GitHub · 域名列表' })
    const focusInDialog = () => page.evaluate(() => !!document.activeElement?.closest('.modal'))
    await page.locator('.rule-row[data-rule="gh"]').getByRole('button', { name: '查看域名列表' }).click()
    await dialog.waitFor()
    for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key)
      assert.equal(await focusInDialog(), true, `focus left the dialog after ${key}`)
    }
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
    assert.equal(await page.locator('.tour').count(), 1)
    assert.equal(await page.evaluate(() => localStorage.getItem('nbr-v15-onboarding')), null)
    // With the dialog gone, the tour is the top layer again.
    await page.keyboard.press('Escape')
    await page.locator('.tour').waitFor({ state: 'detached' })
    assert.equal(await page.evaluate(() => localStorage.getItem('nbr-v15-onboarding')), '{"version":1,"status":"skipped"}')
    await page.close()
  })

  test('without a tour, Tab stays inside a modal dialog even from its own panel', async () => {
    const page = await openFrame(env, { clock: false, results: { GetStatus: online, GetRules: catalog } })
    await page.locator('.rule-row[data-rule="gh"]').getByRole('button', { name: '查看域名列表' }).click()
    const dialog = page.getByRole('dialog', { name: 'GitHub · 域名列表' })
    await dialog.waitFor()
    await dialog.focus()
    for (const key of ['Shift+Tab', 'Tab', 'Tab', 'Tab', 'Tab']) {
      await page.keyboard.press(key)
      assert.equal(await page.evaluate(() => !!document.activeElement?.closest('.modal')), true, `after ${key}`)
    }
    await page.close()
  })

  test('on SteamOS the tour starts without the Linux packages card', async () => {
    const page = await openFrame(env, {
      clock: false,
      tour: 'fresh',
      results: { GetStatus: online, GetRules: catalog, SystemInformation: { id: 'steamos', name: 'SteamOS', branding: 'SteamOS Holo' } },
    })
    await stepTo(page, '选择需要的服务')
    assert.equal(await page.getByText('先准备 Linux 运行依赖').count(), 0)
    await page.close()
  })

  test('a 900 x 700 window shows the card as a bottom sheet', async () => {
    const page = await openFrame(env, { tour: 'fresh', results: { GetStatus: { ...online, platform: 'windows' }, GetRules: catalog } })
    await page.setViewportSize({ width: 900, height: 700 })
    await page.locator('.tour[data-phase="ready"]').waitFor({ state: 'attached' })
    await page.clock.runFor(100)
    assert.equal(await page.locator('.tour-card').getAttribute('class'), 'tour-card place-sheet')
    const box = await page.locator('.tour-card').boundingBox()
    assert.equal(Math.round(box.x), 12)
    assert.equal(Math.round(box.y + box.height), 700 - 12)
    await page.close()
  })
})
