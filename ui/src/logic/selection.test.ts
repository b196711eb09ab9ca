import { describe, expect, test } from 'vitest'
import { runLimited } from './limitedRun'
import { clickSelect, dragSelect, nextFocusable, prune, type Selection } from './selection'

describe('selection', () => {
  const list = ['a', 'b', 'c', 'd', 'e']
  const sel = (selected: string[], anchor: string): Selection => ({ selected: new Set(selected), anchor })
  test.each([
    ['click selects only it', sel(['a', 'b'], 'a'), 'c', {}, ['c'], 'c'],
    ['ctrl click toggles on and moves the anchor', sel(['a'], 'a'), 'c', { ctrl: true }, ['a', 'c'], 'c'],
    ['ctrl click toggles off', sel(['a', 'c'], 'a'), 'c', { ctrl: true }, ['a'], 'c'],
    ['shift click selects the range and keeps the anchor', sel(['e'], 'b'), 'd', { shift: true }, ['b', 'c', 'd'], 'b'],
    ['shift click upwards', sel([], 'd'), 'b', { shift: true }, ['b', 'c', 'd'], 'd'],
    ['ctrl+shift adds the range', sel(['e'], 'a'), 'b', { shift: true, ctrl: true }, ['a', 'b', 'e'], 'a'],
    ['shift without a listed anchor acts as a click', sel(['a'], 'gone'), 'c', { shift: true }, ['c'], 'c'],
    ['a session that cannot be selected only prunes', sel(['a', 'gone'], 'a'), 'closed-one', {}, ['a'], 'a'],
  ] as const)('%s', (_n, before, id, mods, want, anchor) => {
    const after = clickSelect(before, list, id, mods)
    expect([...after.selected].sort()).toEqual(want)
    expect(after.anchor).toBe(anchor)
  })

  test('drag selects the range, added to the earlier selection with ctrl', () => {
    expect([...dragSelect(new Set(['e']), list, 'b', 'd', false)].sort()).toEqual(['b', 'c', 'd'])
    expect([...dragSelect(new Set(['e']), list, 'c', 'a', true)].sort()).toEqual(['a', 'b', 'c', 'e'])
  })

  test('pruning keeps listed IDs and drops a vanished anchor', () => {
    expect(prune(sel(['a', 'x'], 'x'), list)).toEqual({ selected: new Set(['a']), anchor: '' })
  })
})

describe('limited concurrency', () => {
  test('never runs more than the limit at once and keeps result order', async () => {
    let running = 0
    let peak = 0
    const out = await runLimited(Array.from({ length: 20 }, (_, i) => i), 8, async (i) => {
      running++
      peak = Math.max(peak, running)
      await new Promise((r) => setTimeout(r, (i % 3) * 2))
      running--
      return i * 2
    })
    expect(peak).toBe(8)
    expect(out).toEqual(Array.from({ length: 20 }, (_, i) => i * 2))
  })
})

describe('keyboard focus between rows', () => {
  // Rows 1, 2 and 4 of six cannot take focus.
  const focusable = (i: number) => ![1, 2, 4].includes(i)
  test.each([
    [0, 1, 3],
    [3, 1, 5],
    [5, 1, -1],
    [5, -1, 3],
    [3, -1, 0],
    [0, -1, -1],
  ] as const)('from %i in direction %i: %i', (from, step, want) => {
    expect(nextFocusable(6, from, step, focusable)).toBe(want)
  })
})

