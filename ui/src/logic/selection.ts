// Multi-selection over a list of selectable session IDs (in their shown order).

export interface Selection {
  selected: ReadonlySet<string>
  anchor: string
}

export interface Modifiers {
  shift?: boolean
  ctrl?: boolean
}

function range(list: readonly string[], a: string, b: string): string[] {
  const i = list.indexOf(a)
  const j = list.indexOf(b)
  if (i < 0 || j < 0) return []
  return list.slice(Math.min(i, j), Math.max(i, j) + 1)
}

/**
 * A click on id. An id that is not selectable only prunes the selection;
 * Shift without a listed anchor acts as a plain click.
 */
export function clickSelect(sel: Selection, selectable: readonly string[], id: string, mods: Modifiers): Selection {
  if (!selectable.includes(id)) return prune(sel, selectable)
  if (mods.shift && sel.anchor && selectable.includes(sel.anchor)) {
    const r = range(selectable, sel.anchor, id)
    const selected = new Set(mods.ctrl ? [...sel.selected, ...r] : r)
    return { selected, anchor: sel.anchor }
  }
  if (mods.ctrl) {
    const selected = new Set(sel.selected)
    if (selected.has(id)) selected.delete(id)
    else selected.add(id)
    return { selected, anchor: id }
  }
  return { selected: new Set([id]), anchor: id }
}

/** Drag from start to current; added to base when Ctrl was held. */
export function dragSelect(base: ReadonlySet<string>, selectable: readonly string[], start: string, current: string, add: boolean): Set<string> {
  const r = range(selectable, start, current)
  return new Set(add ? [...base, ...r] : r)
}

/** Keeps only listed IDs; the anchor goes when its session is gone. */
export function prune(sel: Selection, listed: readonly string[]): Selection {
  const set = new Set(listed)
  const selected = new Set([...sel.selected].filter((id) => set.has(id)))
  return { selected, anchor: set.has(sel.anchor) ? sel.anchor : '' }
}

/**
 * The nearest index after `from` in direction `step` (1 or -1) whose row may take focus,
 * or -1 when there is none: arrow keys skip rows that cannot be focused.
 */
export function nextFocusable(count: number, from: number, step: 1 | -1, canFocus: (i: number) => boolean): number {
  for (let i = from + step; i >= 0 && i < count; i += step) if (canFocus(i)) return i
  return -1
}

