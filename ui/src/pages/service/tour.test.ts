import { describe, expect, test } from 'vitest'
import { isSteamOS, placeCard, tourDue } from './tour'

describe('tour', () => {
  test.each([
    [null, true],
    ['not json', true],
    ['[1]', true],
    ['{"status":"completed"}', true],
    ['{"version":0,"status":"skipped"}', true],
    ['{"version":1,"status":"skipped"}', false],
    ['{"version":2,"status":"completed"}', false],
  ])('stored %j: due %s', (stored, due) => {
    expect(tourDue(stored)).toBe(due)
  })

  test.each([
    [{ id: 'SteamOS ' }, true],
    [{ name: 'Debian', pretty: 'SteamOS Holo' }, true],
    [{ id: 'debian' }, false],
    [null, false],
  ])('SteamOS %o', (info, want) => expect(isSteamOS(info)).toBe(want))

  const card = { width: 320, height: 200 }
  test.each([
    ['room on the right', { left: 100, top: 100, width: 300, height: 200 }, 1280, 800, 'right', 412],
    ['right too narrow, below', { left: 100, top: 100, width: 900, height: 200 }, 1280, 800, 'below', 100],
    ['only left', { left: 600, top: 100, width: 660, height: 680 }, 1280, 800, 'left', 268],
    ['nothing fits: sheet', { left: 12, top: 12, width: 1250, height: 770 }, 1280, 800, 'sheet', 12],
    ['a 900 x 700 window: sheet', { left: 100, top: 100, width: 200, height: 100 }, 900, 700, 'sheet', 12],
    ['a low window: sheet', { left: 100, top: 100, width: 200, height: 100 }, 1280, 500, 'sheet', 12],
  ])('card placement: %s', (_name, hl, w, h, mode, left) => {
    const p = placeCard(hl, card, w, h)
    expect([p.mode, p.left]).toEqual([mode, left])
    expect(p.left).toBeGreaterThanOrEqual(12)
    expect(p.left + p.width).toBeLessThanOrEqual(w - 12)
  })
})
