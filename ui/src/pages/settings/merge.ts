// Three-way merge of settings documents: the user's edits survive a save that lost
// the race against another writer, and the other writer's changes survive too.

export type Json = unknown

const text = (v: Json) => (v === undefined ? '\u0000absent' : JSON.stringify(v))

export function sameJson(a: Json, b: Json): boolean {
  return text(a) === text(b)
}

function plainObject(v: Json): v is Record<string, Json> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

export interface MergeResult {
  value: Json
  conflicts: string[]
}

function childPath(path: string, key: string): string {
  return path === '$' ? key : `${path}.${key}`
}

/** Merges mine and theirs over their common base; conflicts name the dotted paths. */
export function merge3(base: Json, mine: Json, theirs: Json, path = '$'): MergeResult {
  if (sameJson(mine, base)) return { value: theirs, conflicts: [] }
  if (sameJson(theirs, base) || sameJson(mine, theirs)) return { value: mine, conflicts: [] }
  if (!plainObject(base) || !plainObject(mine) || !plainObject(theirs)) return { value: mine, conflicts: [path] }
  const out: Record<string, Json> = {}
  const conflicts: string[] = []
  const keys = new Set([...Object.keys(base), ...Object.keys(mine), ...Object.keys(theirs)])
  for (const k of keys) {
    const r = merge3(base[k], mine[k], theirs[k], childPath(path, k))
    if (r.value !== undefined) out[k] = r.value
    conflicts.push(...r.conflicts)
  }
  return { value: out, conflicts }
}
