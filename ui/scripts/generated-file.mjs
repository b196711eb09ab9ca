// A generated source file is written, or with --check compared with what it should hold, so
// the build fails when it has fallen behind its source.
import { readFileSync, writeFileSync } from 'node:fs'

export function writeOrCheck(outputPath, text, staleMessage) {
  if (!process.argv.includes('--check')) {
    writeFileSync(outputPath, text)
    return
  }
  let current = ''
  try {
    current = readFileSync(outputPath, 'utf8')
  } catch {
    // missing counts as out of date
  }
  if (current !== text) {
    console.error(staleMessage)
    process.exit(1)
  }
}
