// Writes src/bridge/methods.ts from ../bridge/methods.json, the one description of the methods the
// program binds for its pages. `--check` only compares and fails when the file is out of date
// (the build runs that; run this script without arguments after changing the table).
import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { writeOrCheck } from './generated-file.mjs'

const here = dirname(fileURLToPath(import.meta.url))
export const tablePath = join(here, '..', '..', 'bridge', 'methods.json')
export const outputPath = join(here, '..', 'src', 'bridge', 'methods.ts')

const namePattern = /^[A-Z][A-Za-z0-9]*$/
const states = new Set(['bound', 'pending', 'automation'])

/** The TypeScript text for the table's JSON text. */
export function generate(tableText) {
  const table = JSON.parse(tableText)
  const seen = new Set()
  const byState = { bound: [], pending: [] }
  const args = []
  const timeouts = []
  for (const m of table.methods) {
    if (!namePattern.test(m.name)) throw new Error(`bad method name ${JSON.stringify(m.name)}`)
    if (seen.has(m.name)) throw new Error(`${m.name} is listed twice`)
    if (!states.has(m.state)) throw new Error(`${m.name}: unknown state ${JSON.stringify(m.state)}`)
    seen.add(m.name)
    // The page never calls the automation methods; only end-to-end tests do.
    if (m.state === 'automation') continue
    byState[m.state].push(m.name)
    args.push(`  ${m.name}: ${JSON.stringify(m.args)},`)
    if (m.timeoutSeconds !== undefined) {
      if (!Number.isInteger(m.timeoutSeconds) || m.timeoutSeconds <= 0) throw new Error(`${m.name}: bad timeoutSeconds`)
      timeouts.push(`  ${m.name}: ${m.timeoutSeconds * 1000},`)
    }
  }
  if (!Number.isInteger(table.defaultTimeoutSeconds) || table.defaultTimeoutSeconds <= 0) {
    throw new Error('bad defaultTimeoutSeconds')
  }
  const list = (names) => names.map((n) => `  '${n}',`).join('\n')
  return `// Generated from bridge/methods.json by scripts/bridge-methods.mjs; do not edit.

/** Methods the program binds. */
export const boundMethods = [
${list(byState.bound)}
] as const

/** Methods the page may call that the program does not bind yet: they answer "unknown method". */
export const pendingMethods = [
${list(byState.pending)}
] as const

export type MethodName = (typeof boundMethods)[number] | (typeof pendingMethods)[number]

/** Each method's arguments, in order. */
export const methodArgs: Readonly<Record<MethodName, readonly string[]>> = {
${args.join('\n')}
}

/** How long the page waits for a reply before the call fails, in milliseconds. */
export const defaultCallTimeoutMs = ${table.defaultTimeoutSeconds * 1000}

/** Methods that may run longer than that: the program's own deadline plus room for the bridge,
 * or longer where a person has to act (a polkit password, a save dialog). */
export const callTimeoutsMs: Readonly<Partial<Record<MethodName, number>>> = {
${timeouts.join('\n')}
}
`
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const text = generate(readFileSync(tablePath, 'utf8'))
  writeOrCheck(outputPath, text, 'src/bridge/methods.ts is out of date with bridge/methods.json: run node scripts/bridge-methods.mjs')
}
