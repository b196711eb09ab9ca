// Writes src/logic/programLimits.ts from the program's own constants, so that the page offers
// exactly the values the program accepts. `--check` only compares and fails when the file is
// out of date (the build runs that; run this script without arguments after changing a bound).
import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { writeOrCheck } from './generated-file.mjs'

const here = dirname(fileURLToPath(import.meta.url))
export const headerPath = join(here, '..', '..', 'src', 'uistartup', 'ui_startup.h')
export const outputPath = join(here, '..', 'src', 'logic', 'programLimits.ts')

/** The integer value of `inline constexpr <type> name = N;` in the header text. */
function constant(text, name) {
  const m = text.match(new RegExp(`constexpr\\s+[\\w:]+\\s+${name}\\s*=\\s*(\\d+)\\s*;`))
  if (!m) throw new Error(`${name} not found in ${headerPath}`)
  return Number(m[1])
}

export function generate(headerText) {
  const min = constant(headerText, 'kMinDelaySeconds')
  const max = constant(headerText, 'kMaxDelaySeconds')
  if (!(min < max)) throw new Error(`login delay bounds ${min}..${max} are empty`)
  return `// Generated from src/uistartup/ui_startup.h by scripts/program-limits.mjs; do not edit.

/** The login start-up delay the program accepts when it enables the entry, in seconds. */
export const loginDelayMinSeconds = ${min}
export const loginDelayMaxSeconds = ${max}
`
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const text = generate(readFileSync(headerPath, 'utf8'))
  writeOrCheck(outputPath, text, 'src/logic/programLimits.ts is out of date with src/uistartup/ui_startup.h: run node scripts/program-limits.mjs')
}
