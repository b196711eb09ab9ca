// Fails the build when dist/ holds anything but the page, its entry script with the chunks it loads
// later (app-*.js beside it), one style sheet and the logo,
// when the page's Content-Security-Policy would let in more than the page's own files, when the
// style sheet names fonts the desktop's font lookup would search for in vain, or when the scripts
// outgrow their budget (compressed, as a reader of the size would measure it).
import { createHash } from 'node:crypto'
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { gzipSync } from 'node:zlib'
import { pathToFileURL } from 'node:url'

/** What is wrong with the page's policy; empty when it is sound. */
export function checkPolicy(html) {
  const problems = []
  const metas = [...html.matchAll(/<meta\s[^>]*http-equiv="Content-Security-Policy"[^>]*>/gi)]
  if (metas.length !== 1) return [`expected one Content-Security-Policy meta tag, found ${metas.length}`]
  const content = /\bcontent="([^"]*)"/i.exec(metas[0][0])?.[1] ?? ''
  const directives = new Map()
  for (const part of content.split(';')) {
    const [name, ...sources] = part.trim().split(/\s+/)
    if (name) directives.set(name.toLowerCase(), sources)
  }
  const want = (name, sources) => {
    const got = directives.get(name)
    if (!got || got.join(' ') !== sources.join(' ')) problems.push(`${name} must be ${sources.join(' ')}, is ${got?.join(' ') ?? 'missing'}`)
  }
  want('default-src', ["'self'"])
  want('style-src', ["'self'"])
  want('img-src', ["'self'", 'data:'])
  want('object-src', ["'none'"])
  want('base-uri', ["'none'"])
  const scriptSrc = directives.get('script-src') ?? []
  if (scriptSrc[0] !== "'self'") problems.push("script-src must start with 'self'")
  for (const s of scriptSrc.slice(1)) {
    if (!/^'sha256-[A-Za-z0-9+/]+=*'$/.test(s)) problems.push(`script-src may name only hashes besides 'self', not ${s}`)
  }
  // A policy from a meta tag covers only what follows it.
  const firstScript = html.search(/<script\b/i)
  if (firstScript >= 0 && metas[0].index > firstScript) problems.push('the policy must come before the first script')
  const hashes = new Set(scriptSrc.slice(1))
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
    if (/\bsrc=/i.test(m[1])) continue
    const hash = `'sha256-${createHash('sha256').update(m[2]).digest('base64')}'`
    if (!hashes.has(hash)) problems.push(`the inline script needs ${hash} in script-src`)
  }
  if (/\sstyle="/i.test(html)) problems.push('a style attribute would be blocked by style-src')
  return problems
}

// The families a style sheet may name: the desktop's own font and the generic ones, which the
// font configuration resolves (a Chinese face for Chinese text included). Each other family is a
// lookup before the first paint, and a miss costs as much as a hit: a list of other platforms'
// fonts once delayed the first paint by 140 ms.
const fontFamilies = new Set(['system-ui', 'ui-monospace', 'sans-serif', 'serif', 'monospace', 'inherit'])

/** What is wrong with the style sheet's font families; empty when it names only the allowed ones. */
export function checkFonts(css) {
  const problems = new Set()
  for (const m of css.matchAll(/font-family\s*:\s*([^;}]*)/gi)) {
    for (const family of m[1].split(',')) {
      const name = family.trim().replace(/^['"]|['"]$/g, '')
      if (name && !fontFamilies.has(name.toLowerCase())) problems.add(`the style sheet names the font "${name}"`)
    }
  }
  return [...problems]
}

const expectedFiles = ['app.css', 'app.js', 'index.html', 'logo.png']
// Chunks sit beside the entry, so the shell serves them like any other embedded file.
const chunkName = /^app-[A-Za-z0-9_.-]+\.js$/

/** What is wrong with the list of files in dist/; empty when it is what the shell expects. */
export function checkFiles(found) {
  const missing = expectedFiles.filter((f) => !found.includes(f))
  const extra = found.filter((f) => !expectedFiles.includes(f) && !chunkName.test(f))
  if (missing.length === 0 && extra.length === 0) return ''
  return `dist/ must hold ${expectedFiles.join(', ')} and app-*.js chunks only; missing: ${missing.join(', ') || 'nothing'}; unexpected: ${extra.join(', ') || 'nothing'}`
}

export const SCRIPT_BUDGET_GZIP = 200 * 1024

function main() {
  const dist = new URL('../dist/', import.meta.url).pathname
  const found = []
  function walk(dir, prefix) {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name)
      if (statSync(path).isDirectory()) walk(path, `${prefix}${name}/`)
      else found.push(`${prefix}${name}`)
    }
  }
  walk(dist, '')
  found.sort()
  const problem = checkFiles(found)
  if (problem) {
    console.error(problem)
    process.exit(1)
  }

  const problems = checkPolicy(readFileSync(join(dist, 'index.html'), 'utf8'))
  if (problems.length > 0) {
    console.error(`dist/index.html: ${problems.join('; ')}`)
    process.exit(1)
  }
  const fonts = checkFonts(readFileSync(join(dist, 'app.css'), 'utf8'))
  if (fonts.length > 0) {
    console.error(`dist/app.css: ${fonts.join('; ')}`)
    process.exit(1)
  }
  const scripts = found.filter((f) => f.endsWith('.js'))
  const gzipped = scripts.reduce((sum, f) => sum + gzipSync(readFileSync(join(dist, f)), { level: 9 }).length, 0)
  if (gzipped > SCRIPT_BUDGET_GZIP) {
    console.error(`the interface scripts are ${gzipped} bytes gzipped, over the budget of ${SCRIPT_BUDGET_GZIP}`)
    process.exit(1)
  }
  console.log(
    `dist/ holds ${found.join(', ')}; its Content-Security-Policy covers every script; scripts ${(gzipped / 1024).toFixed(1)} KiB gzipped (budget ${SCRIPT_BUDGET_GZIP / 1024})`,
  )
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) main()
