// The page's Content-Security-Policy: the built page runs under it without a violation,
// anything inline or from elsewhere is blocked, and the build's check catches a policy
// that no longer fits the page.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { checkFiles, checkPolicy } from '../../scripts/check-dist.mjs'
import { openFrame, uiDir, useBrowser, mountedFrame } from './harness.mjs'

const env = useBrowser()

const online = {
  serviceState: 'online', connection: 'online', transport: 'ipc', compatible: true, daemonVersion: '15.0.9',
  platform: 'linux', engine: 'running', generation: 1, components: [], message: '控制面已连接', serviceMessage: '',
  trial: { state: 'inactive', message: 'V15 服务通道未启用' }, connectionMonitorAvailable: true,
}

// Records every violation from the first script on.
function recordViolations() {
  window.__cspViolations = []
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__cspViolations.push({ directive: e.effectiveDirective, blocked: e.blockedURI })
  })
}
const violations = (page) => page.evaluate(() => window.__cspViolations)

describe('content security policy', { timeout: 240_000 }, () => {
  test('the page, its theme script and every page run without a violation', async () => {
    const page = await openFrame(env, {
      clock: false,
      results: {
        GetStatus: online,
        GetRules: { ok: true, message: '', revision: 1, enabled: ['a'], quicEnabled: [],
          rules: [{ id: 'a', title: 'A', iconData: 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==' }] },
        StartConnectionStream: { state: 'live', reset: true, epoch: 'e1', trafficGeneration: 1, cursor: 1,
          uploadTotalBytes: 0, downloadTotalBytes: 0, activeCount: 1, recentCount: 0, untrackedActive: 0,
          upserts: [{ id: 's1', kind: 'https', state: 'active', hostname: 'a.example', target: 'caddy',
            matchedRules: [{ id: 'a', title: 'A' }], matchedRuleCount: 1, sourceAddress: '127.0.0.1:5000',
            startedAt: '2026-12-15T09:00:00Z', uploadBytes: 1, downloadBytes: 1 }] },
      },
    })
    await page.addInitScript(recordViolations)
    await page.evaluate(() => localStorage.setItem('nbr-theme', 'dark'))
    await page.reload()
    await page.waitForSelector(mountedFrame)
    // The inline theme script ran: it is the only one that reads the stored mode before the app.
    assert.equal(await page.getAttribute('html', 'data-theme'), 'dark')
    for (const name of ['日志', '设置', '连接']) {
      await page.getByRole('button', { name: new RegExp(`^${name}，`) }).click()
      await page.locator('.page-heading', { hasText: name === '日志' ? '实时日志' : name }).waitFor()
    }
    // The rule icon is a data: image.
    await page.locator('.conn-host img').waitFor()
    assert.deepEqual(await violations(page), [])
    await page.close()
  })

  test('anything inline or from elsewhere is blocked', async () => {
    const page = await openFrame(env, { clock: false })
    await page.addInitScript(recordViolations)
    await page.reload()
    await page.waitForSelector(mountedFrame)
    const cases = [
      ['an inline script', 'script-src-elem', () => {
        const s = document.createElement('script')
        s.textContent = 'window.__ran = "inline"'
        document.body.append(s)
      }],
      ['an inline event handler', 'script-src-attr', () => {
        const d = document.createElement('div')
        d.setAttribute('onclick', 'window.__ran = "handler"')
        document.body.append(d)
        d.click()
      }],
      ['an inline style sheet', 'style-src-elem', () => {
        const s = document.createElement('style')
        s.textContent = 'body { display: none }'
        document.head.append(s)
      }],
      ['an image from another origin', 'img-src', () => {
        const i = document.createElement('img')
        i.src = 'https://example.invalid/icon.png'
        document.body.append(i)
      }],
      ['a script from another origin', 'script-src-elem', () => {
        const s = document.createElement('script')
        s.src = 'https://example.invalid/x.js'
        document.body.append(s)
      }],
    ]
    for (const [name, directive, inject] of cases) {
      await page.evaluate(() => (window.__cspViolations.length = 0))
      await page.evaluate(inject)
      await page.waitForFunction(() => window.__cspViolations.length > 0, null, { timeout: 5000 })
      assert.equal((await violations(page))[0].directive, directive, name)
    }
    assert.equal(await page.evaluate(() => window.__ran), undefined)
    assert.notEqual(await page.evaluate(() => getComputedStyle(document.body).display), 'none')
    await page.close()
  })

  test('the build check takes the entry with its chunks beside it and nothing else', () => {
    const base = ['app.css', 'app.js', 'index.html', 'logo.png']
    const cases = [
      ['the four files', base, ''],
      ['chunks beside the entry', [...base, 'app-LogsPage.js', 'app-runtime-core.esm-bundler.js'], ''],
      ['a chunk in a folder', [...base, 'assets/app-x.js'], /unexpected: assets\/app-x.js/],
      ['a script of another name', [...base, 'vendor.js'], /unexpected: vendor.js/],
      ['a second style sheet', [...base, 'app-LogsPage.css'], /unexpected: app-LogsPage.css/],
      ['no entry', base.filter((f) => f !== 'app.js'), /missing: app.js/],
    ]
    for (const [name, files, problem] of cases) {
      if (problem === '') assert.equal(checkFiles(files), '', name)
      else assert.match(checkFiles(files), problem, name)
    }
  })

  test('the build check rejects a policy that does not fit the page', () => {
    const built = readFileSync(join(uiDir, 'dist', 'index.html'), 'utf8')
    assert.deepEqual(checkPolicy(built), [])
    const cases = [
      ['the theme script changed', built.replace("var mode = 'auto'", "var mode = 'dark'"), /needs 'sha256-/],
      ['unsafe-inline', built.replace("script-src 'self'", "script-src 'self' 'unsafe-inline'"), /only hashes/],
      ['images from anywhere', built.replace("img-src 'self' data:", 'img-src *'), /img-src must be/],
      ['no policy', built.replace(/<meta\s[^>]*Content-Security-Policy[^>]*>/, ''), /found 0/],
      ['inline styles allowed', built.replace("style-src 'self'", "style-src 'self' 'unsafe-inline'"), /style-src must be/],
    ]
    for (const [name, html, problem] of cases) {
      assert.match(checkPolicy(html).join('; '), problem, name)
    }
  })
})
