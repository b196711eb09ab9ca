import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { axeViolations, fakeArgs, fakeCount, openFrame, useBrowser } from './harness.mjs'

const env = useBrowser()

const online = {
  serviceState: 'online', connection: 'online', transport: 'ipc', compatible: true, daemonVersion: '15.0.9',
  platform: 'linux', engine: 'stopped', generation: 1, components: [], message: '控制面已连接', serviceMessage: '',
  trial: { state: 'inactive', message: 'V15 服务通道未启用' }, connectionMonitorAvailable: true, serviceInstalled: true,
}
const catalog = {
  ok: true, message: '', revision: 7, version: '1765789200', enabled: ['steam'], quicEnabled: [],
  rules: [
    { id: 'steam', title: 'Steam 商店', group: '游戏', key: 'store', domains: ['store.example'], supported: true },
    { id: 'steam-cn', title: 'Steam 国区', group: '游戏', key: 'store', domains: ['cn.example'], supported: true },
    { id: 'gh', title: 'GitHub', group: '开发', domains: ['github.example', '*.gh.example'], supported: true, supportsQUIC: true },
  ],
}
const saved = (enabled, revision = 8) => ({ ok: true, message: '', revision, enabled, quicEnabled: [] })
const setResult = (page, method, spec) => page.evaluate(([m, s]) => window.__fake.set(m, s), [method, spec])
const row = (page, id) => page.locator(`.rule-row[data-rule="${id}"] input[type=checkbox]`)
const message = (page) => page.locator('.catalog-message')

describe('service page', { timeout: 240_000 }, () => {
  test('selection, save, revision conflict and a retried save', async () => {
    const page = await openFrame(env, {
      results: { GetStatus: online, GetRules: catalog, SaveRules: saved(['steam', 'gh']) },
    })
    await page.getByText('已启用 1 / 3').waitFor()
    // Groups and the exclusive block.
    assert.deepEqual(await page.locator('.group-name').allTextContents(), ['游戏', '开发'])
    await page.locator('.key-block .key-note', { hasText: '最多选择一项' }).waitFor()

    await row(page, 'gh').check()
    await page.getByText('已启用 2 / 3').waitFor()
    assert.deepEqual((await fakeArgs(page, 'SaveRules'))[0], ['auto', 7, ['steam', 'gh'], []])

    // Another place changed the rules: the page reloads and explains.
    await setResult(page, 'SaveRules', { ok: false, errorCode: 'config_revision_conflict', message: 'stale' })
    await setResult(page, 'GetRules', { ...catalog, revision: 9, enabled: ['steam-cn'] })
    await row(page, 'steam-cn').check()
    const dialog = page.getByRole('dialog', { name: '规则已重新加载' })
    await dialog.getByText('规则已在其他位置修改，服务列表现已重新载入最新选择。').waitFor()
    await dialog.getByRole('button', { name: '知道了' }).click()
    await message(page).getByText('规则已在其他位置修改，已重新加载最新选择').waitFor()
    assert.equal(await row(page, 'steam-cn').isChecked(), true)
    assert.equal(await row(page, 'steam').isChecked(), false)

    // An unreachable backend: retried after one second with the revision from the reload.
    await setResult(page, 'SaveRules', { $queue: [{ $error: 'timeout' }, saved(['steam-cn', 'gh'], 10)] })
    await row(page, 'gh').check()
    await message(page).getByText('规则保存请求未完成，1 秒后重试').waitFor()
    // Start waits for the unsaved selection.
    assert.equal(await page.getByRole('button', { name: '启动服务', exact: true }).isDisabled(), true)
    const before = await fakeCount(page, 'SaveRules')
    await page.clock.runFor(1000)
    await message(page).getByText('服务列表已更新').waitFor()
    const args = await fakeArgs(page, 'SaveRules')
    assert.equal(args.length, before + 1)
    assert.deepEqual(args.at(-1), ['auto', 9, ['steam-cn', 'gh'], []])
    assert.equal(await page.getByRole('button', { name: '启动服务', exact: true }).isDisabled(), false)
    await page.close()
  })

  test('a catalog update is confirmed and activated; a rollback goes to the previous set', async () => {
    const candidate = { version: '1765800000', sha256: 'c'.repeat(64) }
    const previous = { version: '1765700000', sha256: 'd'.repeat(64) }
    const page = await openFrame(env, {
      results: {
        GetStatus: online,
        GetRules: catalog,
        GetConfig: { ok: true, message: '', config: { revision: 11, settings: { rules: { autoUpdate: true } } } },
        UpdateRuleCatalog: { ok: true, message: '发现新规则', status: { candidate }, compatibility: { compatible: true } },
        GetRuleUpdateStatus: { ok: true, message: '', status: { previous, packaged: previous } },
      },
    })
    await page.getByText('已启用 1 / 3').waitFor()
    await page.getByRole('button', { name: '检查更新' }).click()
    const confirm = page.getByRole('dialog', { name: '应用规则更新' })
    await confirm.getByText(/^将应用规则 \d{4}-\d\d-\d\d \d\d:\d\d（本地时间）。如果服务正在运行/).waitFor()
    await confirm.getByRole('button', { name: '应用更新' }).click()
    await page.locator('.toast.tone-success', { hasText: '规则已更新' }).waitFor()
    assert.deepEqual(await fakeArgs(page, 'ActivateRuleCatalog'), [['auto', 11, candidate.sha256]])

    await page.getByRole('button', { name: '回滚规则' }).click()
    const back = page.getByRole('dialog', { name: '回滚规则' })
    await back.getByText(/回滚完成后会立即重新检查规则更新/).waitFor()
    await back.getByRole('button', { name: '确认回滚' }).click()
    await page.locator('.toast.tone-success', { hasText: '规则已回滚' }).waitFor()
    assert.deepEqual(await fakeArgs(page, 'RollbackRuleCatalog'), [['auto', 11, previous.sha256]])

    // An incompatible candidate only shows the message.
    await setResult(page, 'UpdateRuleCatalog', {
      ok: true, message: '候选规则不兼容', status: { candidate }, compatibility: { compatible: false },
    })
    await page.getByRole('button', { name: '检查更新' }).click()
    await page.locator('.toast', { hasText: '候选规则不兼容' }).waitFor()
    assert.equal(await page.getByRole('dialog', { name: '应用规则更新' }).count(), 0)
    assert.equal(await fakeCount(page, 'ActivateRuleCatalog'), 1)
    await page.close()
  })
})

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
      await page.getByRole('button', { name: '下一步' }).click()

      // The settings section is not there: after two seconds, the retry.
      await stepTo(page, '选择网络接管方式')
      await page.getByText('没有找到对应功能区域。你可以重试，或跳过本次引导。').waitFor()
      await addSections(page)
      await page.getByRole('button', { name: '重试' }).click()
      await page.locator('.tour[data-phase="ready"]').waitFor({ state: 'attached' })
      await page.getByRole('button', { name: '下一步' }).click()
      await stepTo(page, '设置启动与窗口行为')
      await page.getByRole('button', { name: '下一步' }).click()
      await stepTo(page, '按需开启 CDN 优选')
      await page.getByRole('button', { name: '下一步' }).click()

      await stepTo(page, '启动服务')
      await page.locator('.tour[data-step="service-control"][data-phase="ready"]').waitFor({ state: 'attached' })
      await setResult(page, 'GetStatus', { ...online, engine: 'running' })
      await page.locator('.tour-card').getByRole('button', { name: '启动服务', exact: true }).click()
      await page.locator('.tour').waitFor({ state: 'detached' })
      assert.equal(await page.evaluate(() => localStorage.getItem('nbr-v15-onboarding')), '{"version":1,"status":"completed"}')
      assert.deepEqual(await fakeArgs(page, 'CompleteEngineStartWindow'), [['main', true]])
      assert.equal(await page.getByRole('button', { name: '日志' }).first().isDisabled(), false)
      await page.close()
    })
  }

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
    await again.getByText('已启用 1 / 3').waitFor()
    await again.clock.runFor(500)
    assert.equal(await again.locator('.tour').count(), 0)
    await again.close()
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
