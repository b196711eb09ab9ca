import { describe, expect, test } from 'vitest'
import { compareU64, parseJson, stringifyJson } from './json64'

describe('exact JSON', () => {
  test.each([
    ['{"cursor":18446744073709551615}', { cursor: 18446744073709551615n }],
    ['{"a":9007199254740993,"b":9007199254740991}', { a: 9007199254740993n, b: 9007199254740991 }],
    ['[1.5e300,-12345678901234567890,"99999999999999999999"]', [1.5e300, -12345678901234567890n, '99999999999999999999']],
    ['{"s":"x\\"9007199254740993\\u00e9","n":null,"t":true}', { s: 'x"9007199254740993é', n: null, t: true }],
  ])('%s', (text, expected) => {
    expect(parseJson(text)).toEqual(expected)
  })

  test('round-trips a 64-bit revision exactly', () => {
    const v = parseJson('{"revision":18446744073709551614,"settings":{"x":[1,2]}}')
    expect(stringifyJson(v)).toBe('{"revision":18446744073709551614,"settings":{"x":[1,2]}}')
    expect(compareU64((v as { revision: bigint }).revision, 18446744073709551613n)).toBe(1)
  })

  test('keeps "__proto__" keys as data and rejects broken text', () => {
    const v = parseJson('{"__proto__":{"polluted":1},"big":12345678901234567890}') as Record<string, unknown>
    expect(Object.keys(v)).toContain('__proto__')
    expect(({} as Record<string, unknown>).polluted).toBeUndefined()
    for (const bad of ['{"a":12345678901234567890', '[12345678901234567890,]', '{"a" 12345678901234567890}']) {
      expect(() => parseJson(bad)).toThrow(SyntaxError)
    }
  })
})

describe('exact JSON writer', () => {
  const big = 18446744073709551615n
  test.each([
    ['plain values as JSON.stringify', { a: [1, 'x', null, true], b: {}, c: [] }, 2, JSON.stringify({ a: [1, 'x', null, true], b: {}, c: [] }, null, 2)],
    ['a BigInt compact', { cursor: big, list: [big, 1], s: 'x' }, 0, '{"cursor":18446744073709551615,"list":[18446744073709551615,1],"s":"x"}'],
    ['a BigInt indented', { cursor: big, o: { e: [], n: undefined } }, 2, '{\n  "cursor": 18446744073709551615,\n  "o": {\n    "e": []\n  }\n}'],
    ['text that looks like a placeholder stays text', { s: '\u0000big0\u0000', n: big }, 0, '{"s":"\\u0000big0\\u0000","n":18446744073709551615}'],
    ['a "__proto__" key from the parser', parseJson('{"__proto__":1,"n":12345678901234567890}'), 0, '{"__proto__":1,"n":12345678901234567890}'],
  ])('%s', (_name, value, indent, want) => {
    expect(stringifyJson(value, indent)).toBe(want)
  })
})
