// Fails the build when dist/ holds anything but the page, one script, one style sheet and the logo.
import { readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'

const dist = new URL('../dist/', import.meta.url).pathname
const expected = ['app.css', 'app.js', 'index.html', 'logo.png']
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
if (JSON.stringify(found) !== JSON.stringify(expected)) {
  console.error(`dist/ must hold exactly ${expected.join(', ')}; found: ${found.join(', ') || '(nothing)'}`)
  process.exit(1)
}
console.log(`dist/ holds ${found.join(', ')}`)
