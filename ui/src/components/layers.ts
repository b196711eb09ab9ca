// The stack of modal layers (dialogs) open on the page. Only the top-most one answers
// Escape and holds the focus; the tour steps back while any of them is open.
import { computed, ref } from 'vue'

const stack = ref<number[]>([])
let next = 1

export function openLayer(): number {
  const id = next++
  stack.value = [...stack.value, id]
  return id
}

export function closeLayer(id: number): void {
  stack.value = stack.value.filter((x) => x !== id)
}

export const isTopLayer = (id: number): boolean => stack.value[stack.value.length - 1] === id

export const anyLayerOpen = computed(() => stack.value.length > 0)
