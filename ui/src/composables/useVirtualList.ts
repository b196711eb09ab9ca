// Scroll state of a virtualised list: position, measured viewport height and the
// rendered slice. The caller owns the scrolled element.
import { computed, onBeforeUnmount, onMounted, ref, type Ref } from 'vue'
import { virtualRange, type VirtualSpec } from '../logic/virtualRange'

export function useVirtualList(spec: VirtualSpec, total: Ref<number>, onResized?: () => void) {
  const el = ref<HTMLElement | null>(null)
  const scrollTop = ref(0)
  const viewport = ref(420)
  const range = computed(() => virtualRange(spec, scrollTop.value, viewport.value, total.value))
  let observer: ResizeObserver | null = null

  function measure(entry?: ResizeObserverEntry): void {
    const h = entry?.contentRect.height || el.value?.clientHeight || 420
    viewport.value = h
    onResized?.()
  }

  function onScroll(): void {
    if (el.value) scrollTop.value = el.value.scrollTop
  }

  function scrollTo(top: number): void {
    const box = el.value
    if (!box) {
      scrollTop.value = Math.max(0, top)
      return
    }
    box.scrollTop = Math.max(0, top)
    scrollTop.value = box.scrollTop
  }

  function maxScroll(): number {
    const box = el.value
    return box ? Math.max(0, box.scrollHeight - box.clientHeight) : 0
  }

  onMounted(() => {
    if (typeof ResizeObserver !== 'undefined' && el.value) {
      observer = new ResizeObserver((entries) => measure(entries[0]))
      observer.observe(el.value)
    }
    measure()
  })
  onBeforeUnmount(() => observer?.disconnect())

  return { el, scrollTop, viewport, range, onScroll, scrollTo, maxScroll }
}
