// Daemon texts are used as keys into label tables; a key such as "constructor" or
// "__proto__" must find nothing rather than a built-in of Object.prototype.

/** The table's own entry for key, or undefined. */
export function ownEntry<T>(table: Readonly<Record<string, T>>, key: string): T | undefined {
  return Object.hasOwn(table, key) ? table[key] : undefined
}

/** An empty table without a prototype, so any key can be stored as data. */
export function emptyTable<T>(): Record<string, T> {
  return Object.create(null) as Record<string, T>
}
