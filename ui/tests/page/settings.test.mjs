// The settings and about pages against the fake bridge: automatic saving, a lost race,
// the terminal fallback of the service section, an update download with progress.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { axeViolations, ensureArtifacts, fakeArgs, fakeCount, frameCall, openFrame, useBrowser } from './harness.mjs'

const env = useBrowser()

const online = {
  serviceState: 'online', connection: 'online', transport: 'ipc', compatible: true, daemonVersion: '15.0.9',
  platform: 'linux', architecture: 'amd64', engine: 'stopped', generation: 1, components: [], message: '控制面已连接',
  serviceMessage: '', trial: { state: 'inactive', message: '' }, serviceInstalled: true, serviceInstalledVersion: '15.0.9',
  serviceAvailableVersion: '15.0.9', serviceCanInstall: true, serviceCanUninstall: true, serviceCanInstallTerminal: true,
  serviceCanUninstallTerminal: true, serviceInstalledLocation: 'usr-local', serviceCanChangeLocation: true,
}
const settings = {
  network: { listenIP: '127.0.0.1', useProxyEnvironment: false },
  engine: { httpPort: 80, httpsPort: 443, startupTimeoutSeconds: 20, startServiceOnAppLaunch: false },
  hosts: { autoModify: true, autoBackup: true, backupRetention: 5 },
  dns: { enabled: true, ttl: 300, upstreams: ['223.5.5.5'], netfilterMode: 'nftables', queryLog: false,
    upstream: { enabled: true, servers: ['udp://1.1.1.1:53'], fallbackServers: [], bootstrapServers: [] } },
  proxy: { autoModify: false, mode: 'off' },
  ech: { targetSources: ['ech.example-edge.net'], targetDnsTTLSeconds: 60, enableIPv6: false, ipv6Only: false,
    enableQUIC: false, forceCloudflareOptimalIP: false, enableQUICFingerprint: false, tlsFingerprint: 'chromium',
    connectTimeoutSeconds: 10 },
  cdn: { rateLimitMbps: 100, upstreamDomain: 'cdn.example-edge.net', lastBenchmarkAt: 0, cloudflare: {
    enabled: true, forceQUIC: false, startupBenchmarkEnabled: true, startupBenchmarkCache: true,
    benchmark: { mode: 'latency', randomPercentStart: 0, randomPercentEnd: 20, randomizeIPv4: true, ipList: ['104.16.0.0/13'],
      downloadURL: 'https://speed.example-edge.net/f', candidateLimit: 64, benchmarkBatchSize: 16, speedConcurrency: 4,
      minThroughputMbps: 5, resultLimit: 4 },
    automation: { enabled: true, healthIntervalMinutes: 30, fullIntervalHours: 24, windowEnabled: false, windowStart: '02:00',
      windowEnd: '06:00', certificateMinDays: 7, connectTimeoutSeconds: 5, maxLatencyMillis: 300, minHealthyIPs: 2,
      failureThreshold: 3, rateLimitMbps: 50, sampleDurationSeconds: 8, latencyConcurrency: 32, speedConcurrency: 4,
      minImprovementPercent: 15, retryIntervalMinutes: 10 } } },
}
const doc = (revision, s = settings) => ({ ok: true, message: '', config: { revision, settings: s } })
const withTtl = (ttl, s = settings) => ({ ...s, dns: { ...s.dns, ttl } })
const withRetention = (n, s = settings) => ({ ...s, hosts: { ...s.hosts, backupRetention: n } })

async function gotoPage(page, name, clock = true) {
  await page.getByRole('button', { name: new RegExp(`^${name}，`) }).click()
  // A page's first visit waits for its chunk; the transition then runs with the clock.
  await page.locator('.nav-item[aria-current="page"] .nav-name', { hasText: new RegExp(`^${name}$`) }).waitFor()
  if (clock) await page.clock.runFor(400)
}

// The page's select control: a button named by its label and value, and a list of options.
async function choose(page, label, option) {
  await page.getByRole('button', { name: new RegExp(`^${label}：`) }).click()
  await page.getByRole('listbox', { name: label }).getByRole('option', { name: option, exact: true }).click()
}

async function openHostsDetail(page) {
  await page.getByRole('tab', { name: '网络' }).click()
  await page.locator('#settings-takeover').getByRole('button', { name: '详细设置' }).first().click()
  await page.getByRole('heading', { name: 'Hosts 模式设置' }).waitFor()
}

describe('settings and about are accessible', { timeout: 240_000 }, () => {
  test('every settings tab and the about page in both themes', async () => {
    const dir = ensureArtifacts()
    for (const scheme of ['light', 'dark']) {
      const page = await openFrame(env, {
        colorScheme: scheme,
        clock: false,
        results: {
          GetStatus: online,
          GetConfig: doc(1),
          GetApplicationUpdateStatus: { success: true, available: true, automatic: false, currentVersion: '15.0.9',
            latestVersion: '15.1.0', platform: 'linux', arch: 'amd64', downloadUrl: 'https://u.example/p.tar.gz',
            releaseUrl: 'https://u.example/notes', message: '发现新版本 15.1.0' },
        },
      })
      await gotoPage(page, '设置', false)
      for (const tab of ['常规', '网络', 'CDN', '系统']) {
        await page.getByRole('tab', { name: tab }).click()
        await page.waitForTimeout(50)
        assert.deepEqual(await axeViolations(page), [], `settings ${tab} ${scheme}`)
      }
      await page.screenshot({ path: join(dir, `settings-system-${scheme}.png`) })
      await page.getByRole('tab', { name: 'CDN' }).click()
      await page.getByRole('button', { name: 'Cloudflare 详细设置' }).click()
      await page.getByRole('heading', { name: 'Cloudflare 设置' }).waitFor()
      assert.deepEqual(await axeViolations(page), [], `settings Cloudflare ${scheme}`)
      await page.getByRole('button', { name: '← 返回' }).click()
      await page.getByRole('button', { name: 'ECH 设置' }).click()
      await page.getByRole('heading', { name: 'ECH 设置' }).waitFor()
      assert.deepEqual(await axeViolations(page), [], `settings ECH ${scheme}`)
      await page.getByRole('button', { name: '← 返回' }).click()
      await page.getByRole('tab', { name: '网络' }).click()
      await page.locator('#settings-takeover').getByRole('button', { name: '详细设置' }).nth(1).click()
      await page.getByRole('heading', { name: 'DNS 重定向模式' }).waitFor()
      assert.deepEqual(await axeViolations(page), [], `settings DNS ${scheme}`)
      await page.getByRole('button', { name: '上游 DNS 设置' }).click()
      await page.getByRole('heading', { name: '上游 DNS 设置' }).waitFor()
      assert.deepEqual(await axeViolations(page), [], `settings DNS upstream ${scheme}`)
      await page.getByRole('button', { name: '编辑' }).first().click()
      await page.getByRole('button', { name: '加入常见 DNS 服务器' }).click()
      assert.deepEqual(await axeViolations(page), [], `settings DNS picker ${scheme}`)
      await page.getByRole('button', { name: '取消' }).click()
      await page.getByRole('button', { name: '完成' }).click()
      await page.getByRole('button', { name: '← 返回' }).click()
      await page.getByRole('button', { name: '← 返回' }).click()
      await gotoPage(page, '关于', false)
      await page.getByRole('heading', { name: 'Nimbarra' }).waitFor()
      await page.screenshot({ path: join(dir, `about-${scheme}.png`) })
      assert.deepEqual(await axeViolations(page), [], `about ${scheme}`)
      await page.close()
    }
  })
})

describe('settings page', { timeout: 240_000 }, () => {
  test('typed edits are saved once, 500 ms after the last keystroke, against the revision', async () => {
    const page = await openFrame(env, {
      results: { GetStatus: online, GetConfig: doc(7), SaveConfig: doc(8, withRetention(12)) },
    })
    await gotoPage(page, '设置')
    await openHostsDetail(page)
    const field = page.getByLabel('备份保留数量')
    await field.fill('1')
    await page.clock.runFor(300)
    await field.fill('12')
    await page.clock.runFor(499)
    assert.equal(await fakeCount(page, 'SaveConfig'), 0)
    await page.clock.runFor(2)
    await page.getByText('设置已保存并已生效').waitFor()
    const calls = await fakeArgs(page, 'SaveConfig')
    assert.equal(calls.length, 1)
    assert.equal(calls[0][1], 7)
    assert.equal(calls[0][2].hosts.backupRetention, 12)

    // An invalid value is not sent.
    await field.fill('0')
    await page.clock.runFor(600)
    await page.getByText('hosts 备份保留数量必须在 1 到 100 之间').waitFor()
    assert.equal(await fakeCount(page, 'SaveConfig'), 1)
    await page.close()
  })

  test('a provider limit below its result limit is refused with the provider and field named', async () => {
    const page = await openFrame(env, { results: { GetStatus: online, GetConfig: doc(2), SaveConfig: doc(3) } })
    await gotoPage(page, '设置')
    await page.getByRole('tab', { name: 'CDN' }).click()
    await page.getByRole('button', { name: 'Cloudflare 详细设置' }).click()
    await page.getByLabel('参与后续检测数量').fill('2')
    await page.clock.runFor(600)
    await page.getByText('Cloudflare 参与后续检测数量不能小于保留 IP 数量无效').waitFor()
    assert.equal(await fakeCount(page, 'SaveConfig'), 0)
    await page.getByLabel('参与后续检测数量').fill('0')
    await page.clock.runFor(600)
    await page.getByText('设置已保存并已生效').waitFor()
    assert.equal((await fakeArgs(page, 'SaveConfig'))[0][2].cdn.cloudflare.benchmark.candidateLimit, 0)
    await page.close()
  })

  test('the ECH switches follow each other and the change is saved at once', async () => {
    const saved = { ...settings, ech: { ...settings.ech, ipv6Only: true, enableIPv6: true } }
    const page = await openFrame(env, { results: { GetStatus: online, GetConfig: doc(2), SaveConfig: doc(3, saved) } })
    await gotoPage(page, '设置')
    await page.getByRole('tab', { name: 'CDN' }).click()
    await page.getByRole('button', { name: 'ECH 设置' }).click()
    await page.getByRole('heading', { name: 'ECH 设置' }).waitFor()
    await page.getByLabel('仅使用 IPv6').check()
    await page.clock.runFor(10)
    const [[, revision, sent]] = await fakeArgs(page, 'SaveConfig')
    assert.equal(revision, 2)
    assert.deepEqual([sent.ech.ipv6Only, sent.ech.enableIPv6], [true, true])
    assert.equal(await page.getByLabel('启用 IPv6', { exact: true }).isChecked(), true)
    await page.close()
  })

  test('a save that lost the race keeps the pending edit and takes the daemon newer value', async () => {
    const theirs = withTtl(900)
    const merged = withRetention(9, theirs)
    const page = await openFrame(env, {
      results: {
        GetStatus: online,
        GetConfig: doc(3),
        SaveConfig: { $queue: [{ ok: false, conflict: true, errorCode: 'config_revision_conflict', message: '冲突',
          config: { revision: 4, settings: theirs } }, doc(5, merged)] },
      },
    })
    await gotoPage(page, '设置')
    await openHostsDetail(page)
    await page.getByLabel('备份保留数量').fill('9')
    await page.clock.runFor(600)
    await page.getByText('设置已保存并已生效').waitFor()
    const calls = await fakeArgs(page, 'SaveConfig')
    assert.equal(calls.length, 2)
    assert.equal(calls[1][1], 4)
    assert.equal(calls[1][2].hosts.backupRetention, 9)
    assert.equal(calls[1][2].dns.ttl, 900)
    assert.equal(await page.getByRole('dialog').count(), 0)
    await page.close()
  })

  test('the frame preferences and the login entry reach the program', async () => {
    const page = await openFrame(env, { results: { GetStatus: { ...online, serviceStartupDelaySeconds: 12 }, GetConfig: doc(1) } })
    await gotoPage(page, '设置')
    await page.getByLabel('启动服务后自动隐藏窗口').uncheck()
    await page.getByLabel('隐藏到托盘时释放界面内存').uncheck()
    await choose(page, '界面缩放', '150%')
    // The login entry's delay is at least the service's delay plus 3 seconds.
    await page.getByLabel('开机后自动启动界面程序（前端）').check()
    await page.clock.runFor(100)
    assert.deepEqual(await fakeArgs(page, 'SetAutoMinimizeToTray'), [[false]])
    assert.deepEqual((await fakeArgs(page, 'SetReleaseWebviewOnTray')).at(-1), ['main', false])
    assert.deepEqual((await fakeArgs(page, 'WindowSetZoom')).at(-1), [1.5])
    assert.deepEqual(await fakeArgs(page, 'SetUIStartup'), [[true, true, 15]])
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem('nbr-auto-minimize-to-tray'),
      localStorage.getItem('nbr-ui-scale'), localStorage.getItem('nbr-ui-startup-delay-seconds')]), ['0', '150', '15'])
    // Changing the window mode of an enabled entry applies it at once.
    await choose(page, '启动后的窗口', '显示主窗口')
    await page.clock.runFor(100)
    assert.deepEqual((await fakeArgs(page, 'SetUIStartup')).at(-1), [true, false, 15])
    await page.close()
  })

  test('the login delay stays inside what the program accepts; after a refusal the switch shows the real entry', async () => {
    const enabled = { success: true, state: 'enabled', manager: 'XDG Autostart', message: '前端将在桌面登录后启动', startupHidden: false }
    const page = await openFrame(env, {
      results: {
        GetStatus: online,
        GetConfig: doc(1),
        GetUIStartupStatus: enabled,
        SetUIStartup: { success: false, state: 'repair_required', manager: 'validation', errorCode: 'ui_startup_delay_invalid',
          message: '登录后启动延迟必须在 5 到 600 秒之间', startupHidden: false, startupDelaySeconds: 4 },
      },
    })
    await gotoPage(page, '设置')
    const entry = page.getByLabel('开机后自动启动界面程序（前端）')
    await page.getByText('前端将在桌面登录后启动').waitFor()
    assert.equal(await entry.isChecked(), true)
    // The stored preference says tray only; the entry itself starts the window shown.
    await page.getByRole('button', { name: /^启动后的窗口：/ }).getByText('显示主窗口').waitFor()
    const delay = page.getByLabel('前端程序开机启动延迟秒数')
    for (const [typed, sent] of [['3', 5], ['4', 5], ['5', 5], ['600', 600], ['601', 600]]) {
      await delay.fill(typed)
      await delay.blur()
      await page.clock.runFor(50)
      assert.deepEqual((await fakeArgs(page, 'SetUIStartup')).at(-1), [true, false, sent], `typed ${typed}`)
      assert.equal(await delay.inputValue(), String(sent))
    }
    // Refused: the entry is still there, and the switch says so.
    await page.getByText('前端将在桌面登录后启动').waitFor()
    assert.equal(await entry.isChecked(), true)
    await page.close()
  })

  test('the DNS and proxy views reach their last fields: hosts and CDN redirection, copyable addresses, a cancelled test', async () => {
    const page = await openFrame(env, {
      results: {
        GetStatus: { ...online, dnsUpstreamAvailable: true },
        GetConfig: doc(1),
        SaveConfig: { $queue: [doc(2, { ...settings, dns: { ...settings.dns, cdnRedirect: true } }), doc(3)] },
        TestDNSUpstreams: { ok: false, errorCode: 'canceled', message: '请求已取消', results: null },
      },
    })
    await gotoPage(page, '设置')
    await page.getByRole('tab', { name: '网络' }).click()
    await page.locator('#settings-takeover').getByRole('button', { name: '详细设置' }).nth(1).click()
    await page.getByLabel('CDN 优选重定向').check()
    await page.clock.runFor(10)
    await page.getByLabel('自定义 hosts').check()
    await page.clock.runFor(10)
    const sent = (await fakeArgs(page, 'SaveConfig')).map((a) => [a[2].dns.cdnRedirect, a[2].dns.customHosts])
    assert.deepEqual(sent, [[true, undefined], [true, true]])

    await page.getByRole('button', { name: '上游 DNS 设置' }).click()
    await page.getByRole('button', { name: '测试配置' }).click()
    await page.getByRole('dialog', { name: 'DNS 配置测试' }).getByText('测试已取消', { exact: true }).waitFor()
    await page.getByRole('dialog', { name: 'DNS 配置测试' }).getByRole('button', { name: '关闭' }).last().click()
    await page.getByRole('button', { name: '← 返回' }).click()
    await page.getByRole('button', { name: '← 返回' }).click()

    await page.locator('#settings-takeover').getByRole('button', { name: '详细设置' }).nth(2).click()
    await page.getByRole('heading', { name: '系统代理模式' }).waitFor()
    await page.getByRole('button', { name: '复制HTTP 代理' }).click()
    await page.getByRole('button', { name: '复制PAC 地址' }).click()
    await page.clock.runFor(10)
    assert.deepEqual((await fakeArgs(page, 'ClipboardSetText')).slice(-2), [['127.0.0.1:80'], ['http://127.0.0.1:80/pac.txt?NBR']])
    await page.close()
  })

  test('a service install waits for a pending settings save and is not started when that save fails', async () => {
    const notInstalled = { ...online, serviceState: 'not_installed', serviceInstalled: false, serviceInstalledVersion: '',
      serviceInstalledLocation: '' }
    const refused = { ok: false, errorCode: 'config_invalid', message: '配置无效' }
    const page = await openFrame(env, {
      results: {
        GetStatus: notInstalled,
        GetConfig: doc(1),
        SaveConfig: { $queue: [{ $hold: true }, refused] },
      },
    })
    await gotoPage(page, '设置')
    await openHostsDetail(page)
    await page.getByLabel('备份保留数量').fill('9')
    await page.clock.runFor(600)
    await page.waitForFunction(() => window.__fake.heldCount('SaveConfig') === 1)
    await page.getByRole('button', { name: '← 返回' }).click()
    await page.getByRole('tab', { name: '系统' }).click()
    await page.getByRole('button', { name: '安装后台服务' }).click()
    await page.clock.runFor(200)
    assert.equal(await fakeCount(page, 'InstallService'), 0)
    await page.evaluate((r) => window.__fake.release('SaveConfig', r), refused)
    const warning = page.locator('.toast.tone-warning', { hasText: '设置仍在保存，后台服务维护操作尚未执行' })
    // The page checks its save every 20 ms of its clock.
    for (let i = 0; i < 100 && !(await warning.isVisible()); i++) await page.clock.runFor(50)
    await warning.waitFor()
    assert.equal(await fakeCount(page, 'InstallService'), 0)
    await page.close()
  })

  test('the system tab: control channel by keyboard with its help texts, component states beside their messages', async () => {
    const page = await openFrame(env, {
      results: {
        GetStatus: { ...online, components: [{ name: 'dns', state: 'running', message: 'DNS 重定向运行中' }] },
        GetConfig: doc(1),
      },
    })
    await gotoPage(page, '设置')
    await page.getByRole('tab', { name: '系统' }).click()
    await page.locator('.component-list li', { hasText: 'DNS 重定向运行中' }).locator('[data-test=component-state]', { hasText: 'running' }).waitFor()
    await page.locator('.component-list li', { hasText: '证书' }).getByText('未运行').waitFor()
    const help = page.locator('[data-test=policy-help]')
    assert.equal(await help.textContent(), '优先本地 IPC，失败后使用受保护的 localhost TCP。')
    await page.getByRole('button', { name: /^控制通道：/ }).focus()
    await page.keyboard.press('ArrowDown')
    const list = page.getByRole('listbox', { name: '控制通道' })
    await list.getByText('主通道失败时保持离线，不会静默降级。').waitFor()
    await list.getByText('只连接描述中的 127.0.0.1 动态端口。').waitFor()
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('Enter')
    await list.waitFor({ state: 'detached' })
    await page.clock.runFor(100)
    assert.equal(await page.evaluate(() => localStorage.getItem('nbr-transport-policy')), 'ipc')
    assert.equal(await help.textContent(), '主通道失败时保持离线，不会静默降级。')
    // Escape closes only the list and gives the focus back to its button.
    await page.keyboard.press('ArrowDown')
    await list.waitFor()
    await page.keyboard.press('Escape')
    await list.waitFor({ state: 'detached' })
    assert.match(await page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? ''), /^控制通道：仅本地 IPC$/)
    await page.close()
  })

  test('a user file changed elsewhere keeps the edit and says so', async () => {
    const page = await openFrame(env, {
      results: {
        GetStatus: online,
        GetConfig: doc(1),
        GetUserFileContent: { ok: true, message: '用户文件已加载', file: { status: { slot: 'dns_hosts', sha256: 'aa', entryCount: 1 },
          content: '1.2.3.4 a.example\n' } },
        PreviewUserFile: { ok: true, message: '', preview: { entryCount: 2, ignored: 0 } },
        ImportUserFile: { ok: false, conflict: true, errorCode: 'user_file_conflict', message: '冲突' },
      },
    })
    await gotoPage(page, '设置')
    await page.getByRole('tab', { name: '网络' }).click()
    await page.locator('#settings-features .row', { hasText: 'DNS 自定义 hosts' }).getByRole('button', { name: '编辑' }).click()
    const editor = page.getByRole('dialog')
    await editor.getByText('已读取 1 条').waitFor()
    await editor.getByRole('textbox').fill('1.2.3.4 a.example\n5.6.7.8 b.example\n')
    await editor.getByRole('button', { name: '保存' }).click()
    await editor.getByText('目标文件已被其他操作修改；当前编辑内容仍保留。', { exact: false }).waitFor()
    assert.deepEqual((await fakeArgs(page, 'ImportUserFile'))[0].slice(1), ['dns_hosts', 'dns_hosts.txt',
      '1.2.3.4 a.example\n5.6.7.8 b.example\n', 'aa'])
    assert.equal(await editor.getByRole('textbox').inputValue(), '1.2.3.4 a.example\n5.6.7.8 b.example\n')
    await page.close()
  })

  test('the hosts error report leads to the network takeover section', async () => {
    const page = await openFrame(env, { results: { GetStatus: online, GetConfig: doc(1) } })
    await frameCall(page, 'feedback.error', 'Hosts 写入失败', '写入 hosts 文件失败：permission denied')
    await page.getByRole('dialog', { name: '错误详情' }).getByRole('button', { name: '前往网络接管模式' }).click()
    // The settings page's first visit waits for its chunk; the transition then runs with the clock.
    await page.locator('.nav-item[aria-current="page"] .nav-name', { hasText: /^设置$/ }).waitFor()
    await page.clock.runFor(400)
    await page.getByRole('heading', { name: '网络接管模式' }).waitFor()
    assert.equal(await page.getByRole('tab', { name: '网络' }).getAttribute('aria-selected'), 'true')
    assert.equal(await page.locator('#settings-takeover.highlight').count(), 1)
    await page.close()
  })

  test('the upstream view saves its own draft; a field both sides changed holds it until the user decides', async () => {
    const status = { ...online, dnsUpstreamAvailable: true }
    const theirs = { ...settings, dns: { ...settings.dns, upstream: { ...settings.dns.upstream, servers: ['udp://8.8.8.8:53'] } } }
    const page = await openFrame(env, {
      results: {
        GetStatus: status,
        GetConfig: doc(1),
        SaveConfig: { ok: false, conflict: true, errorCode: 'config_revision_conflict', message: '冲突',
          config: { revision: 2, settings: theirs } },
      },
    })
    await gotoPage(page, '设置')
    await page.getByRole('tab', { name: '网络' }).click()
    await page.locator('#settings-takeover').getByRole('button', { name: '详细设置' }).nth(1).click()
    await page.getByRole('button', { name: '上游 DNS 设置' }).click()
    await page.getByRole('heading', { name: '上游 DNS 设置' }).waitFor()
    await page.getByRole('button', { name: '编辑' }).first().click()
    await page.getByRole('button', { name: '加入常见 DNS 服务器' }).click()
    // The listed server in another spelling is ticked and cannot be added twice.
    const listed = page.getByRole('checkbox', { name: /^1\.1\.1\.1\s*已加入$/ })
    assert.deepEqual([await listed.isChecked(), await listed.isDisabled()], [true, true])
    await page.getByRole('checkbox', { name: '1.0.0.1', exact: true }).check()
    await page.getByRole('button', { name: '加入', exact: true }).click()
    assert.equal(await page.getByLabel(/每行一个地址/).inputValue(), 'udp://1.1.1.1:53\n1.0.0.1')
    // Meanwhile another client changed the same list.
    await page.evaluate((d) => window.__fake.set('GetConfig', d), doc(2, theirs))
    await page.clock.runFor(600)
    await page.getByRole('button', { name: '完成' }).click()
    const state = page.locator('[data-test=upstream-state]')
    await state.getByText('上游字段发生冲突（servers），输入已保留。可载入已保存配置，或核对后再次保存。').waitFor()
    const [[, revision, sent]] = await fakeArgs(page, 'SaveConfig')
    assert.equal(revision, 1)
    assert.deepEqual(sent.dns.upstream, { ...settings.dns.upstream, servers: ['udp://1.1.1.1:53', '1.0.0.1'] })
    // Held: a further edit waits for the user instead of saving again.
    await page.getByLabel('查询超时（秒）').fill('7')
    await page.clock.runFor(600)
    assert.equal(await fakeCount(page, 'SaveConfig'), 1)
    await page.getByRole('button', { name: '载入已保存配置' }).click()
    await page.getByText('上游 DNS 服务器（1 / 16）').waitFor()
    assert.equal(await state.innerText(), '已保存')
    await page.close()
  })

  test('restoring the default test resources asks first and saves only a complete pair', async () => {
    const page = await openFrame(env, {
      results: {
        GetStatus: online,
        GetConfig: doc(1),
        GetRules: { ok: true, message: '', revision: 1, enabled: ['a'], quicEnabled: [], rules: [{ id: 'a', title: 'A' }],
          cdnDefaults: { cloudflare: { ipList: ['162.159.0.0/16'], downloadURL: '', quicDownloadURL: '' } } },
        SaveConfig: doc(2),
      },
    })
    await gotoPage(page, '设置')
    await page.getByRole('tab', { name: 'CDN' }).click()
    await page.getByRole('button', { name: 'Cloudflare 详细设置' }).click()
    await page.getByRole('button', { name: '编辑测速资源' }).click()
    const dialog = page.getByRole('dialog', { name: '测速资源' })
    await dialog.getByRole('button', { name: '恢复默认' }).click()
    const confirm = page.getByRole('dialog', { name: '恢复默认测速资源' })
    await confirm.getByText('当前编辑内容会被当前规则目录中的默认值替换，替换后仍需点击“保存”才会写入配置。').waitFor()
    await confirm.getByRole('button', { name: '恢复默认' }).click()
    assert.deepEqual([await dialog.getByLabel(/IP 列表/).inputValue(), await dialog.getByLabel('测速 URL', { exact: true }).inputValue()],
      ['162.159.0.0/16', ''])
    await dialog.getByRole('button', { name: '保存' }).click()
    await dialog.getByText('当前规则目录缺少配套的测速 URL，无法保存。').waitFor()
    await page.clock.runFor(600)
    assert.equal(await fakeCount(page, 'SaveConfig'), 0)
    await dialog.getByLabel('测速 URL', { exact: true }).fill('https://speed.example-edge.net/g')
    await dialog.getByRole('button', { name: '保存' }).click()
    await page.clock.runFor(100)
    const [[, , sent]] = await fakeArgs(page, 'SaveConfig')
    assert.deepEqual([sent.cdn.cloudflare.benchmark.ipList, sent.cdn.cloudflare.benchmark.downloadURL],
      [['162.159.0.0/16'], 'https://speed.example-edge.net/g'])
    await page.close()
  })

  test('a DNS change saved while the service runs shows a pending reload until the generation moves', async () => {
    const running = { ...online, engine: 'running', dnsUpstreamAvailable: true }
    const off = { ...settings, dns: { ...settings.dns, upstream: { ...settings.dns.upstream, enabled: false } } }
    const page = await openFrame(env, { results: { GetStatus: running, GetConfig: doc(1), SaveConfig: doc(2, off) } })
    await gotoPage(page, '设置')
    await page.getByRole('tab', { name: '网络' }).click()
    await page.locator('#settings-takeover').getByRole('button', { name: '详细设置' }).nth(1).click()
    await page.getByLabel('统一上游策略').uncheck()
    await page.clock.runFor(100)
    assert.equal((await fakeArgs(page, 'SaveConfig'))[0][2].dns.upstream.enabled, false)
    await page.getByText('设置待保存或待重载，当前运行策略尚未切换').waitFor()
    await page.getByRole('button', { name: '← 返回' }).click()
    await page.getByRole('tab', { name: '系统' }).click()
    const pending = page.locator('[data-test=reload-pending]')
    await pending.waitFor()
    await page.evaluate((s) => window.__fake.set('GetStatus', s), { ...running, generation: 2 })
    await frameCall(page, 'control.refreshStatus')
    await page.clock.runFor(100)
    await pending.waitFor({ state: 'detached' })
    await page.close()
  })

  test('without an authorisation agent the install offers a terminal command to copy', async () => {
    const notInstalled = { ...online, serviceState: 'not_installed', serviceInstalled: false, serviceInstalledVersion: '',
      serviceInstalledLocation: '' }
    const page = await openFrame(env, {
      results: {
        GetStatus: notInstalled,
        GetConfig: doc(1),
        InstallService: { success: false, errorCode: 'service_authorization_unavailable',
          message: '没有可用的系统授权代理' },
      },
    })
    await gotoPage(page, '设置')
    await page.getByRole('tab', { name: '系统' }).click()
    assert.equal(await page.locator('[data-test="terminal-fallback"]').count(), 0)
    await page.getByRole('button', { name: '安装后台服务' }).click()
    await page.clock.runFor(500)
    await page.getByRole('button', { name: '复制终端安装命令' }).click()
    await page.getByText('安装命令已复制').waitFor()
    assert.deepEqual(await fakeArgs(page, 'GetServiceTerminalCommand'), [['install', { linuxLocationMode: 'auto' }]])
    const copied = await fakeArgs(page, 'ClipboardSetText')
    assert.match(copied.at(-1)[0], /nbr-service-installer' install/)
    assert.equal(await page.getByRole('button', { name: '复制终端卸载命令' }).count(), 0)
    await page.close()
  })
})

describe('about page', { timeout: 240_000 }, () => {
  test('a download shows its progress, survives leaving the page and offers the folder', async () => {
    const available = { success: true, available: true, automatic: false, currentVersion: '15.0.9', latestVersion: '15.1.0',
      platform: 'linux', arch: 'amd64', downloadUrl: 'https://u.example/p.tar.gz', message: '发现新版本 15.1.0' }
    const page = await openFrame(env, {
      results: {
        GetStatus: online,
        GetApplicationUpdateStatus: available,
        DownloadApplicationUpdate: { $hold: true, then: { success: true, message: '更新包已下载并通过校验',
          path: '/home/u/Downloads/Nimbarra-15.1.0.tar.gz' } },
      },
    })
    await gotoPage(page, '关于')
    await page.getByText('发现新版本', { exact: true }).waitFor()
    assert.equal(await page.getByRole('button', { name: '打开更新文件所在位置' }).count(), 0)
    await page.getByRole('button', { name: '下载更新包' }).click()
    await page.getByRole('dialog').getByRole('button', { name: '下载更新包' }).click()
    await page.clock.runFor(200)
    await page.getByRole('button', { name: '正在准备更新…' }).waitFor()
    await page.evaluate(() => window.__fake.emit('nbr:application-update-progress',
      { downloadedBytes: 45 * 1048576, totalBytes: 100 * 1048576, bytesPerSecond: 1536, percent: 45.4 }))
    await page.clock.runFor(50)
    const bar = page.getByRole('progressbar', { name: '更新包下载进度' })
    assert.equal(await bar.getAttribute('aria-valuenow'), '45')
    await page.getByText('45.0 MB / 100 MB').waitFor()
    await page.getByText('45% · 1.5 KB/s').waitFor()
    assert.equal(await page.locator('[data-test="update-primary"]').textContent().then((t) => t.trim()), '正在下载 45%')

    await gotoPage(page, '设置')
    await gotoPage(page, '关于')
    assert.equal(await page.getByRole('progressbar', { name: '更新包下载进度' }).getAttribute('aria-valuenow'), '45')
    assert.equal(await page.locator('[data-test="update-primary"]').isDisabled(), true)

    await page.evaluate(() => window.__fake.release('DownloadApplicationUpdate'))
    await page.clock.runFor(100)
    await page.getByRole('button', { name: '打开更新文件所在位置' }).click()
    await page.clock.runFor(100)
    assert.equal(await fakeCount(page, 'OpenApplicationUpdateLocation'), 1)
    assert.equal(await page.getByRole('progressbar').count(), 0)
    await page.getByText('更新包已保存并通过校验。', { exact: false }).waitFor()
    await page.close()
  })
  test('each click on the brand mark sends two trails around the frame that are gone when they end', async () => {
    const page = await openFrame(env, { clock: false, results: { GetStatus: online } })
    await page.emulateMedia({ reducedMotion: 'no-preference' })
    const mark = page.getByRole('group', { name: 'Nimbarra V15' }).getByRole('button', { name: '播放 Logo 彩蛋' })
    await mark.click()
    await mark.click()
    const trails = page.locator('.brand-trail')
    assert.equal(await trails.count(), 4)
    // Each trail leaves the mark and comes back to it.
    const d = await trails.first().locator('path').first().getAttribute('d')
    const start = d.match(/^M (\S+ \S+)/)[1]
    assert.ok(d.endsWith(`L ${start}`), d)
    await trails.first().waitFor({ state: 'detached', timeout: 6000 })
    assert.equal(await page.locator('.brand-trails').count(), 0)
    await page.close()
  })
})
