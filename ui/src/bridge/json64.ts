// JSON from the program carries unsigned 64-bit cursors, revisions and byte
// counters. JSON.parse would round those above 2^53, so integers outside the safe
// range are parsed as BigInt and written back as bare digits.

export type U64 = number | bigint

const bigLiteral = /-?\d{16,}/

/** Parses JSON text; integers that do not fit a double exactly become BigInt. */
export function parseJson(text: string): unknown {
  // Fast path: without a 16-digit run no number can exceed 2^53.
  if (!bigLiteral.test(text)) return JSON.parse(text)
  return new ExactParser(text).parseDocument()
}

class ExactParser {
  private pos = 0
  constructor(private readonly text: string) {}

  parseDocument(): unknown {
    const value = this.value(0)
    this.ws()
    if (this.pos !== this.text.length) this.fail('trailing characters')
    return value
  }

  private fail(what: string): never {
    throw new SyntaxError(`JSON: ${what} at ${this.pos}`)
  }

  private ws(): void {
    const t = this.text
    while (this.pos < t.length) {
      const c = t.charCodeAt(this.pos)
      if (c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09) this.pos++
      else break
    }
  }

  private value(depth: number): unknown {
    if (depth > 512) this.fail('nesting too deep')
    this.ws()
    const c = this.text[this.pos]
    if (c === '{') return this.object(depth)
    if (c === '[') return this.array(depth)
    if (c === '"') return this.string()
    if (c === '-' || (c >= '0' && c <= '9')) return this.number()
    for (const [word, v] of [['true', true], ['false', false], ['null', null]] as const) {
      if (this.text.startsWith(word, this.pos)) {
        this.pos += word.length
        return v
      }
    }
    return this.fail('unexpected character')
  }

  private object(depth: number): Record<string, unknown> {
    const out: Record<string, unknown> = {}
    this.pos++
    this.ws()
    if (this.text[this.pos] === '}') {
      this.pos++
      return out
    }
    for (;;) {
      this.ws()
      if (this.text[this.pos] !== '"') this.fail('expected key')
      const key = this.string()
      this.ws()
      if (this.text[this.pos] !== ':') this.fail('expected colon')
      this.pos++
      const v = this.value(depth + 1)
      // defineProperty keeps a "__proto__" key as plain data.
      Object.defineProperty(out, key, { value: v, enumerable: true, writable: true, configurable: true })
      this.ws()
      const sep = this.text[this.pos++]
      if (sep === '}') return out
      if (sep !== ',') this.fail('expected comma')
    }
  }

  private array(depth: number): unknown[] {
    const out: unknown[] = []
    this.pos++
    this.ws()
    if (this.text[this.pos] === ']') {
      this.pos++
      return out
    }
    for (;;) {
      out.push(this.value(depth + 1))
      this.ws()
      const sep = this.text[this.pos++]
      if (sep === ']') return out
      if (sep !== ',') this.fail('expected comma')
    }
  }

  private string(): string {
    // Delegate escapes to JSON.parse on the exact literal.
    const start = this.pos
    this.pos++
    const t = this.text
    while (this.pos < t.length) {
      const c = t[this.pos]
      if (c === '\\') this.pos += 2
      else if (c === '"') {
        this.pos++
        return JSON.parse(t.slice(start, this.pos)) as string
      } else this.pos++
    }
    return this.fail('unterminated string')
  }

  private number(): U64 {
    const m = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(this.text.slice(this.pos, this.pos + 400))
    if (!m) return this.fail('bad number')
    this.pos += m[0].length
    const n = Number(m[0])
    if (!m[2] && !m[3] && !Number.isSafeInteger(n)) return BigInt(m[0])
    return n
  }
}

/**
 * Writes JSON like JSON.stringify (with an optional indent); BigInt values become
 * bare integer literals.
 */
export function stringifyJson(value: unknown, indent = 0): string {
  const step = indent > 0 ? ' '.repeat(Math.min(indent, 10)) : ''
  if (!containsBigInt(value, 0)) return JSON.stringify(value, null, step) ?? ''
  return write(value, step, '', 0) ?? ''
}

// Only values that hold a BigInt come here: what JSON.parse or parseJson gave, plus
// the page's own call arguments. Each step mirrors JSON.stringify.
function write(v: unknown, step: string, pad: string, depth: number): string | undefined {
  if (typeof v === 'bigint') return v.toString()
  if (v === null || typeof v !== 'object') return JSON.stringify(v)
  if (depth > maxDepth) throw new RangeError('JSON: nesting too deep')
  const inner = pad + step
  const open = step ? `\n${inner}` : ''
  const sep = step ? `,\n${inner}` : ','
  const close = step ? `\n${pad}` : ''
  if (Array.isArray(v)) {
    if (v.length === 0) return '[]'
    const items = v.map((x) => write(x, step, inner, depth + 1) ?? 'null')
    return `[${open}${items.join(sep)}${close}]`
  }
  const members: string[] = []
  for (const [k, x] of Object.entries(v)) {
    const t = write(x, step, inner, depth + 1)
    if (t !== undefined) members.push(`${JSON.stringify(k)}:${step ? ' ' : ''}${t}`)
  }
  return members.length === 0 ? '{}' : `{${open}${members.join(sep)}${close}}`
}

const maxDepth = 512

function containsBigInt(v: unknown, depth: number): boolean {
  if (typeof v === 'bigint') return true
  if (v === null || typeof v !== 'object') return false
  // Deeper than the parser allows: let the exact writer refuse it.
  if (depth > maxDepth) return true
  for (const x of Object.values(v)) if (containsBigInt(x, depth + 1)) return true
  return false
}

/** Exact comparison of two unsigned 64-bit values of either representation. */
export function compareU64(a: U64 | undefined, b: U64 | undefined): number {
  // Cursors are plain numbers nearly always; a BigInt for each comparison cost the log
  // window most of its time.
  if (typeof a === 'number' && typeof b === 'number') return a < b ? -1 : a > b ? 1 : 0
  const x = BigInt(a ?? 0)
  const y = BigInt(b ?? 0)
  return x < y ? -1 : x > y ? 1 : 0
}

export function u64Text(v: U64 | undefined): string {
  return (v ?? 0).toString()
}
