import { describe, expect, test } from 'vitest'
import {
  boxState, catalogMessage, groupRules, matchesSearch, normaliseQuic, normaliseSelection, rollbackConfirmText, toggleBox,
  type CatalogRule,
} from './catalog'

const rules: CatalogRule[] = [
  { id: 'steam', group: ' 游戏 ', key: 'Store ' },
  { id: 'steam-cn', group: '游戏', key: 'store' },
  { id: 'misc', group: '' },
  { id: 'gh', group: '开发', supportsQUIC: true, domains: ['github.com', '*.githubusercontent.com'], tips: '代码托管' },
  { id: 'epic', group: '游戏' },
  { id: 'old', group: '开发', supported: false },
  { id: 'cf', group: '开发', supportsQUIC: true, requiresECH: true },
  { id: 'store-b', group: '其他服务', key: 'STORE' },
]

describe('catalog rules', () => {
  test('groups keep first appearance, "其他服务" last, neighbours with one key form one block', () => {
    const groups = groupRules(rules)
    expect(groups.map((g) => [g.name, g.rules.map((r) => r.id)])).toEqual([
      ['游戏', ['steam', 'steam-cn', 'epic']],
      ['开发', ['gh', 'old', 'cf']],
      ['其他服务', ['misc', 'store-b']],
    ])
    expect(groups[0].blocks.map((b) => [b.key, b.rules.map((r) => r.id)])).toEqual([
      ['store', ['steam', 'steam-cn']],
      ['', ['epic']],
    ])
  })

  test.each([
    ['a later choice takes the key, across groups', ['steam', 'gh', 'steam-cn'], ['gh', 'steam-cn']],
    ['the key compares trimmed and lower-cased', ['store-b', 'steam'], ['steam']],
    ['unsupported and unknown rules drop out', ['old', 'nope', 'epic'], ['epic']],
    ['duplicates keep one, in chosen order', ['epic', 'gh', 'epic'], ['epic', 'gh']],
  ])('normalising: %s', (_name, chosen, want) => {
    expect(normaliseSelection(chosen, rules)).toEqual(want)
  })

  test('QUIC keeps capable rules only: supported, QUIC and not ECH', () => {
    expect(normaliseQuic(['cf', 'gh', 'epic', 'gh', 'old'], rules)).toEqual(['gh'])
  })

  test.each([
    ['one rule of a key covers it', ['steam-cn', 'epic'], 'checked'],
    ['some covered', ['epic'], 'mixed'],
    ['none', ['gh'], 'clear'],
  ])('group box: %s', (_name, selected, want) => {
    const game = rules.filter((r) => r.group?.trim() === '游戏')
    expect(boxState(game, selected)).toBe(want)
  })

  test('group box click: chooses each key\'s first rule, clears when checked', () => {
    const dev = rules.filter((r) => r.group === '开发')
    expect(toggleBox(dev, ['epic'])).toEqual(['epic', 'gh', 'cf'])
    const game = rules.filter((r) => r.group?.trim() === '游戏')
    expect(toggleBox(game, ['gh'])).toEqual(['gh', 'steam', 'epic'])
    expect(toggleBox(game, ['steam-cn', 'epic', 'gh'])).toEqual(['gh'])
    // Partly checked: the key's first rule replaces the other one chosen before.
    expect(toggleBox(game, ['steam-cn', 'gh'])).toEqual(['gh', 'steam', 'epic'])
  })

  test.each([
    ['', true],
    ['GITHUB', true],
    ['usercontent 代码', true],
    ['开发 gh', true],
    ['github steam', false],
  ])('search %j', (q, want) => {
    expect(matchesSearch(rules[3], q)).toBe(want)
  })

  test.each([
    [{ saving: true, message: '旧消息', dirty: true }, '正在保存规则…'],
    [{ saving: false, message: '规则已保存', dirty: true }, '规则已保存'],
    [{ saving: false, message: '', dirty: true }, '正在等待保存'],
    [{ saving: false, message: '', dirty: false }, '服务列表已更新'],
  ])('catalog message %o', (s, want) => {
    expect(catalogMessage(s)).toBe(want)
  })

  test('rollback text names the local time and, with automatic updates, the re-check', () => {
    const t = rollbackConfirmText('1765789200', true)
    expect(t).toMatch(/^将回滚到规则 \d{4}-\d\d-\d\d \d\d:\d\d（本地时间）。运行中的服务会执行受控重载。回滚完成后/)
    expect(rollbackConfirmText('garbage', false)).toBe('将回滚到规则 未知版本（本地时间）。运行中的服务会执行受控重载。')
  })
})
