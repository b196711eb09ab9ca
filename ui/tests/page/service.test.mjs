import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { axeViolations, fakeArgs, fakeCount, frameCall, openFrame, useBrowser } from './harness.mjs'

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

// First: once a page of this browser installs the fake clock, later pages share it.
describe('service page accessibility', { timeout: 120_000 }, () => {
  for (const colorScheme of ['light', 'dark']) {
    test(`catalog, control and summary (${colorScheme})`, async () => {
      const page = await openFrame(env, {
        colorScheme,
        clock: false,
        results: {
          GetStatus: { ...online, engine: 'running', reloadRequired: true },
          GetRules: { ...catalog, rules: [...catalog.rules, { id: 'old', title: '旧服务', supported: false, disabledReason: '当前平台不支持', warning: '可能不稳定' }] },
        },
      })
      await page.getByText('已启用 1 / 4').waitFor()
      await page.getByRole('button', { name: /^监听地址/ }).waitFor()
      assert.deepEqual(await axeViolations(page), [])
      await page.close()
    })
  }
})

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

  test('a choice the backend never took survives the reconnect and is saved onto the new catalog', async () => {
    const withOld = { ...catalog, rules: [...catalog.rules, { id: 'old', title: '旧服务', supported: true }] }
    const page = await openFrame(env, {
      results: { GetStatus: online, GetRules: withOld, SaveRules: { $error: 'bridge gone' } },
    })
    await page.getByText('已启用 1 / 4').waitFor()
    await row(page, 'gh').check()
    await row(page, 'old').check()
    // The second choice restarted the save, so the retries go on from there.
    for (const n of [2, 3]) {
      await message(page).getByText(`规则保存请求未完成，${n} 秒后重试`).waitFor()
      await page.clock.runFor(n * 1000)
    }
    await message(page).getByText('规则保存请求连续失败；当前选择仍保留在页面中').waitFor()

    // The backend goes away and comes back with a catalog that no longer has one of the choices.
    await setResult(page, 'GetStatus', { ...online, connection: 'offline', serviceState: 'installed_offline' })
    await frameCall(page, 'control.refreshStatus')
    await page.getByText('后端未连接').first().waitFor()
    await setResult(page, 'GetRules', { ...catalog, revision: 12 })
    await setResult(page, 'SaveRules', saved(['steam', 'gh'], 13))
    const sent = await fakeCount(page, 'SaveRules')
    await setResult(page, 'GetStatus', online)
    await frameCall(page, 'control.refreshStatus')
    await page.locator('.toast.tone-warning', { hasText: '旧服务' }).waitFor()
    await message(page).getByText('服务列表已更新').waitFor()
    const args = await fakeArgs(page, 'SaveRules')
    assert.equal(args.length, sent + 1)
    assert.deepEqual(args.at(-1), ['auto', 12, ['steam', 'gh'], []])
    assert.deepEqual([await row(page, 'gh').isChecked(), await row(page, 'steam').isChecked()], [true, true])
    await page.close()
  })

  test('the title-bar reload waits for the page to finish its rule save', async () => {
    const page = await openFrame(env, {
      results: {
        GetStatus: { ...online, engine: 'running', reloadRequired: true },
        GetRules: catalog,
        SaveRules: { $hold: true, then: saved(['steam', 'gh']) },
        RunEngineAction: { ok: true, message: '', operationId: 'op-1', operation: { id: 'op-1', state: 'succeeded', message: '已重载' } },
      },
    })
    await page.getByText('已启用 1 / 3').waitFor()
    await row(page, 'gh').check()
    await page.waitForFunction(() => window.__fake.heldCount('SaveRules') === 1)
    await page.getByRole('button', { name: '重载服务', exact: true }).click()
    await page.clock.runFor(100)
    assert.equal(await fakeCount(page, 'RunEngineAction'), 0)
    await page.evaluate(() => window.__fake.release('SaveRules'))
    // The page checks its saves every 20 ms.
    await page.clock.runFor(100)
    await page.waitForFunction(() => window.__fake.count('RunEngineAction') === 1)
    assert.deepEqual((await fakeArgs(page, 'RunEngineAction'))[0].slice(0, 2), ['auto', 'reload'])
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
