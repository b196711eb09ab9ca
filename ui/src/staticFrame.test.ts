// The page shell paints a static copy of the frame before any script runs; the application then
// mounts over it. The copy must match what the application first renders, or the window jumps.
import { afterEach, expect, test } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import shellHtml from '../index.html?raw'
import App from './App.vue'

const regions = ['.titlebar', '.sidebar .brand', '.sidebar .nav', '.sidebar-meter', '.sidebar-bottom', '.statusbar']
const attributes = ['role', 'type', 'aria-current', 'aria-label', 'aria-hidden', 'aria-disabled', 'data-page', 'disabled']

// Tag, classes, the attributes a reader or the styles see, and own text, element by element.
// The theme button's label names the theme only once the script knows it.
function outline(root: Element): string[] {
  return [root, ...root.querySelectorAll('*')]
    .filter((e) => !e.closest('svg') || e.tagName.toLowerCase() === 'svg')
    .map((e) => {
      const attrs = attributes
        .map((a) => [a, e.getAttribute(a)] as const)
        .filter(([, v]) => v !== null)
        .map(([a, v]) => `${a}=${a === 'aria-label' && /^(浅色|深色)模式$/.test(v!) ? '切换主题' : v}`)
      const text = [...e.childNodes]
        .filter((n) => n.nodeType === 3)
        .map((n) => n.textContent!.trim())
        .join('')
      return [e.tagName.toLowerCase(), [...e.classList].sort().join('.'), ...attrs, text].join(' ')
    })
}

let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper?.unmount()
  document.body.innerHTML = ''
})

test('the static frame in index.html is the frame the application first renders', async () => {
  const shell = new DOMParser().parseFromString(shellHtml, 'text/html')
  const staticFrame = shell.querySelector('#app > .frame')
  expect(staticFrame, 'index.html has no static frame').not.toBeNull()

  // A bridge that never answers: the first render may not wait on it.
  const bridge = { available: true, call: () => new Promise<never>(() => {}), on: () => () => {} }
  wrapper = mount(App, { props: { bridge, trayError: false }, attachTo: document.body })
  const live = wrapper.element as Element
  for (const region of regions) {
    const a = staticFrame!.querySelector(region)
    const b = live.querySelector(region)
    expect(a, `static ${region}`).not.toBeNull()
    expect(b, `rendered ${region}`).not.toBeNull()
    expect(outline(a!), region).toEqual(outline(b!))
  }
  expect(staticFrame!.querySelector('.page-heading')?.textContent).toBe(live.querySelector('.page-heading')?.textContent)
})
