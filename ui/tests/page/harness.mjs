// Serves the built page on loopback and drives Debian's Chromium through playwright-core.
import { createServer } from 'node:http'
import { mkdtempSync, readFileSync, rmSync, existsSync, mkdirSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, normalize } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before } from 'node:test'
import { chromium } from 'playwright-core'
import { installFakeBridge } from '../fake-bridge.js'

const here = fileURLToPath(new URL('.', import.meta.url))
export const uiDir = join(here, '..', '..')
const dist = join(uiDir, 'dist')
export const artifacts = join(uiDir, 'test-artifacts')
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' }

export function serveDist() {
  if (!existsSync(join(dist, 'index.html'))) throw new Error('ui/dist is missing: run npm run build first')
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^\/+/, '')
    const file = join(dist, path === '' ? 'index.html' : path)
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404).end()
      return
    }
    const ext = file.slice(file.lastIndexOf('.'))
    res.writeHead(200, { 'content-type': types[ext] ?? 'application/octet-stream', 'cache-control': 'no-store' })
    res.end(readFileSync(file))
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)))
}

export async function launch() {
  const userDataDir = mkdtempSync(join(tmpdir(), 'nbr-ui-chromium-'))
  // A persistent context is the only way to name the profile folder ourselves.
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
    ],
    viewport: { width: 1120, height: 720 },
    locale: 'zh-CN',
  })
  return {
    context,
    async close() {
      await context.close()
      rmSync(userDataDir, { recursive: true, force: true })
    },
  }
}

// The page shell's static frame also has the class; this is the one the application mounted.
export const mountedFrame = '#app[data-v-app] > .frame'

/**
 * Opens the built page with the fake bridge installed before any page script.
 * The page clock is under test control from the start.
 */
const startTime = Date.parse('2026-12-15T10:00:00Z')

export async function openFrame(
  env,
  {
    results = {},
    query = '',
    clock = true,
    bridge = true,
    colorScheme = 'light',
    tour = 'done',
    beforeLoad = null,
    waitFor = mountedFrame,
  } = {},
) {
  const page = await env.context.newPage()
  await page.emulateMedia({ colorScheme, reducedMotion: 'reduce' })
  page.on('pageerror', (e) => console.error('page error:', e.message))
  if (clock) {
    // Time stands still from the first page script on; tests move it explicitly.
    await page.clock.install({ time: startTime })
    await page.clock.pauseAt(startTime + 1000)
  }
  if (bridge) await page.addInitScript(installFakeBridge, { results })
  // The first-run tour covers the page; only its own tests see it. 'keep' leaves what an earlier page stored.
  if (tour !== 'keep') await page.addInitScript(markTour, tour)
  if (beforeLoad) await beforeLoad(page)
  await page.goto(`${env.base}/${query}`)
  await page.waitForSelector(waitFor)
  return page
}

function markTour(mode) {
  if (mode === 'fresh') localStorage.removeItem('nbr-v15-onboarding')
  else localStorage.setItem('nbr-v15-onboarding', JSON.stringify({ version: 1, status: 'completed' }))
}

/** Calls a method of the frame's exposed stores, as a page would. */
export function frameCall(page, path, ...args) {
  return page.evaluate(
    ([p, a]) => {
      const exposed = window.__nbrFrame
      const parts = p.split('.')
      const fn = parts.reduce((o, k) => o[k], exposed)
      const owner = parts.slice(0, -1).reduce((o, k) => o[k], exposed)
      const r = fn.apply(owner, a)
      return r && typeof r.then === 'function' ? 'promise' : r
    },
    [path, args],
  )
}

export function fakeCount(page, method) {
  return page.evaluate((m) => window.__fake.count(m), method)
}

export function fakeArgs(page, method) {
  return page.evaluate((m) => window.__fake.argsOf(m), method)
}

export function ensureArtifacts() {
  mkdirSync(artifacts, { recursive: true })
  return artifacts
}

export const axeSource = () => readFileSync(join(uiDir, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8')

// One served build and one browser for a test file: `env` is filled before its tests run and
// everything is closed after them.
export function useBrowser() {
  const env = {}
  let server
  before(async () => {
    server = await serveDist()
    env.base = `http://127.0.0.1:${server.address().port}`
    Object.assign(env, await launch())
  })
  after(async () => {
    await env.close?.()
    server?.close()
  })
  return env
}

// Serious and critical accessibility violations in the page, by axe-core.
export async function axeViolations(page) {
  // Evaluated, not added as an inline script: the page's policy blocks inline scripts.
  await page.evaluate(axeSource())
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] })
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')) }))
  })
  return result.filter((v) => v.impact === 'serious' || v.impact === 'critical')
}
