// Pages other than the first load on first use; a page still loading must not replace one chosen
// after it.
import { afterEach, expect, test } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import App from './App.vue'

let wrapper: VueWrapper | null = null
afterEach(() => {
  wrapper?.unmount()
  document.body.innerHTML = ''
})

test('a page still loading gives way to the page chosen after it', async () => {
  const bridge = { available: true, call: () => new Promise<never>(() => {}), on: () => () => {} }
  wrapper = mount(App, { props: { bridge, trayError: false }, attachTo: document.body })
  const title = () => wrapper!.find('.titlebar-title').text()
  const nav = (page: string) => wrapper!.find(`.nav-item[data-page="${page}"]`).trigger('click')

  await nav('logs')
  expect(title()).toBe('Nimbarra · 服务')
  await nav('service')
  await import('./pages/LogsPage.vue')
  await flushPromises()
  expect(title()).toBe('Nimbarra · 服务')

  await nav('about')
  await import('./pages/about/AboutPage.vue')
  await flushPromises()
  expect(title()).toBe('Nimbarra · 关于')
  await nav('logs')
  await flushPromises()
  expect(title()).toBe('Nimbarra · 日志')
})
