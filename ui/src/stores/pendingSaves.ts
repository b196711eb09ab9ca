// Saves the pages have started and not finished; the reload waits for them.
export function createPendingSaves() {
  const pending = new Set<Promise<boolean>>()
  let finishCurrentPage: (() => Promise<boolean>) | null = null

  return {
    /** Registers a save; it resolves true when it succeeded. */
    track(save: Promise<boolean>): void {
      const p = save.catch(() => false)
      pending.add(p)
      void p.then(() => pending.delete(p))
    },
    /** Waits for every registered save; false when any failed. */
    async settle(): Promise<boolean> {
      const results = await Promise.all([...pending])
      return results.every(Boolean)
    },
    setPageFinisher(f: (() => Promise<boolean>) | null): void {
      finishCurrentPage = f
    },
    async finishPage(): Promise<boolean> {
      return finishCurrentPage ? finishCurrentPage().catch(() => false) : true
    },
  }
}

export type PendingSaves = ReturnType<typeof createPendingSaves>
