import { describe, expect, test } from 'vitest'
import { installFakeBridge } from '../../tests/fake-bridge.js'
import { createBridge } from '../bridge/client'
import type { ForwardConnection } from '../bridge/records'
import { firstRuleIcon } from '../logic/connectionText'
import { createRuleCounts } from './ruleCounts'

// Raw text, so the revisions arrive as the program writes them: beyond 2^53.
const rules = {
  $raw: JSON.stringify({
    ok: true,
    message: '',
    revision: 0,
    enabled: ['a', 'ech', 'gone'],
    quicEnabled: ['a'],
    rules: [{ id: 'a', iconData: 'data:image/png;base64,AA' }, { id: 'b' }, { id: 'ech', requiresECH: true }],
  }).replace('"revision":0', '"revision":18446744073709551615'),
}
const config = (revision: string, enableQUIC: boolean) => ({
  $raw: `{"ok":true,"message":"","config":{"revision":${revision},"settings":{"ech":{"enableQUIC":${enableQUIC}}}}}`,
})

describe('rule counts', () => {
  test.each([
    ['same revision: ECH rules follow the saved switch', config('18446744073709551615', true), true],
    ['other revision: the saved switch is not trusted', config('18446744073709551614', true), false],
  ])('%s', async (_name, cfg, echQuic) => {
    const fake = installFakeBridge({ detached: true, results: { GetRules: rules, GetConfig: cfg } })
    const counts = createRuleCounts(createBridge(fake.native))
    await counts.load('auto', true)
    expect(counts.state).toMatchObject({ known: true, enabled: 2, total: 3, icons: { a: 'data:image/png;base64,AA' } })
    expect(counts.state.quic).toEqual({ a: true, b: false, ech: echQuic })
  })

  test('offline clears the counts and a slower earlier read cannot overwrite them', async () => {
    const fake = installFakeBridge({ detached: true, results: { GetRules: { $hold: true, then: rules }, GetConfig: config('1', false) } })
    const counts = createRuleCounts(createBridge(fake.native))
    const first = counts.load('auto', true)
    await counts.load('auto', false)
    fake.release('GetRules')
    await first
    expect(counts.state).toMatchObject({ known: false, enabled: 0, total: 0 })
  })

  test('rule IDs named like built-in properties are kept as data', async () => {
    const icon = 'data:image/png;base64,AA'
    const list = { ok: true, message: '', revision: 1, enabled: [], quicEnabled: ['__proto__'],
      rules: [{ id: '__proto__', iconData: icon }, { id: 'constructor', iconData: icon }, { id: 'toString' }] }
    const fake = installFakeBridge({ detached: true, results: { GetRules: list, GetConfig: config('1', false) } })
    const counts = createRuleCounts(createBridge(fake.native))
    await counts.load('auto', true)
    expect(Object.keys(counts.state.icons)).toEqual(['__proto__', 'constructor'])
    expect(Object.keys(counts.state.quic)).toEqual(['__proto__', 'constructor', 'toString'])
    expect(counts.state.quic['__proto__']).toBe(true)
    expect(counts.state.icons.toString).toBeUndefined()
  })

  test.each([
    ['a base64 PNG', 'data:image/png;base64,iVBORw0KGgo=', true],
    ['a base64 SVG', 'data:image/svg+xml;base64,PHN2Zz4=', true],
    ['a network address', 'https://example.com/icon.png', false],
    ['a script address', 'javascript:alert(1)', false],
    ['data that is not an image', 'data:text/html;base64,PHNjcmlwdD4=', false],
    ['an image that is not base64', 'data:image/svg+xml,<svg onload="x()">', false],
    ['base64 with a trailing payload', 'data:image/png;base64,AAAA" onerror="x', false],
    ['a relative path', 'icons/a.png', false],
    ['too long', `data:image/png;base64,${'A'.repeat(300 * 1024)}`, false],
    ['not text', 42, false],
  ])('an icon is kept only as a data:image base64 address: %s', async (_name, iconData, kept) => {
    const list = { ok: true, message: '', revision: 1, enabled: [], quicEnabled: [], rules: [{ id: 'a', iconData }] }
    const fake = installFakeBridge({ detached: true, results: { GetRules: list, GetConfig: config('1', false) } })
    const counts = createRuleCounts(createBridge(fake.native))
    await counts.load('auto', true)
    expect(counts.state.icons).toEqual(kept ? { a: iconData } : {})
    const session = { id: 's', matchedRules: [{ id: 'a', title: 'A' }] } as unknown as ForwardConnection
    expect(firstRuleIcon(session, { a: iconData as string })).toBe(kept ? iconData : '')
  })
})

