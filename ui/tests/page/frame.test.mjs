import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { axeSource, ensureArtifacts, fakeArgs, fakeCount, frameCall, launch, openFrame, serveDist } from './harness.mjs'

let server
const env = {}

before(async () => {
  server = await serveDist()
  env.base = `http://127.0.0.1:${server.address().port}`
  Object.assign(env, await launch())
})
after(async () => {
  await env.close?.()
  server?.close()
})

async function axeViolations(page) {
  await page.addScriptTag({ content: axeSource() })
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] })
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')) }))
  })
  return result.filter((v) => v.impact === 'serious' || v.impact === 'critical')
}

describe('frame', () => {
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

  test('preview without a bridge says so', async () => {
    const page = await openFrame(env, { bridge: false, clock: false })
    await page.locator('.statusbar', { hasText: '浏览器预览不连接本机后端' }).waitFor()
    await page.close()
  })
})
