// The build's font check: the style sheet may name the desktop's font and the generic families only.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { checkFonts } from '../../scripts/check-dist.mjs'
import { uiDir } from './harness.mjs'

test('the font check', () => {
  const cases = [
    ['body{font-family:system-ui,sans-serif}', []],
    ['pre{font-family: ui-monospace, monospace} b{font:inherit}', []],
    ['body{font-family:system-ui,-apple-system,Segoe UI,sans-serif}', ['-apple-system', 'Segoe UI']],
    ["p{font-family:'Noto Sans CJK SC',sans-serif}", ['Noto Sans CJK SC']],
  ]
  for (const [css, names] of cases) {
    assert.deepEqual(checkFonts(css), names.map((n) => `the style sheet names the font "${n}"`), css)
  }
})

test('the built style sheet passes it', () => {
  assert.deepEqual(checkFonts(readFileSync(join(uiDir, 'dist', 'app.css'), 'utf8')), [])
})
