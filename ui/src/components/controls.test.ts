import { afterEach, describe, expect, test } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { defineComponent, h, nextTick, ref } from 'vue'
import ActionMenu from './ActionMenu.vue'
import AppSelect from './AppSelect.vue'
import ModalDialog from './ModalDialog.vue'

const mounted: VueWrapper[] = []
function attach<T extends VueWrapper>(w: T): T {
  mounted.push(w)
  return w
}
afterEach(() => {
  while (mounted.length) mounted.pop()?.unmount()
  document.body.innerHTML = ''
})

const options = [
  { value: 'auto', label: '自动' },
  { value: 'ipc', label: '本地套接字' },
  { value: 'tcp', label: 'TCP' },
]

describe('select', () => {
  test('arrows cycle, Enter chooses, Escape closes and refocuses the button', async () => {
    const w = attach(mount(AppSelect, { props: { modelValue: 'tcp', options, label: '传输方式' }, attachTo: document.body }))
    const button = w.get('button')
    await button.trigger('keydown', { key: 'ArrowDown' })
    await nextTick()
    const list = w.get('[role="listbox"]')
    expect(w.get('li.active').text()).toBe('TCP')
    await list.trigger('keydown', { key: 'ArrowDown' })
    expect(w.get('li.active').text()).toBe('自动')
    await list.trigger('keydown', { key: 'ArrowUp' })
    await list.trigger('keydown', { key: 'ArrowUp' })
    expect(w.get('li.active').text()).toBe('本地套接字')
    await list.trigger('keydown', { key: 'Enter' })
    expect(w.emitted('update:modelValue')).toEqual([['ipc']])
    expect(w.find('[role="listbox"]').exists()).toBe(false)
    await button.trigger('keydown', { key: ' ' })
    await nextTick()
    await w.get('[role="listbox"]').trigger('keydown', { key: 'Escape' })
    expect(w.find('[role="listbox"]').exists()).toBe(false)
    expect(document.activeElement).toBe(button.element)
    expect(w.emitted('update:modelValue')).toHaveLength(1)
  })

  test('a click outside closes without choosing; hover makes an option active', async () => {
    const w = attach(mount(AppSelect, { props: { modelValue: 'auto', options, label: '传输方式' }, attachTo: document.body }))
    await w.get('button').trigger('click')
    await w.findAll('li')[2].trigger('mouseenter')
    expect(w.get('li.active').text()).toBe('TCP')
    expect(w.get('li.chosen').text()).toBe('自动')
    document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    await nextTick()
    expect(w.find('[role="listbox"]').exists()).toBe(false)
    expect(w.emitted('update:modelValue')).toBeUndefined()
  })
})

describe('action menu', () => {
  const actions = [
    { id: 'a', label: '导出证书' },
    { id: 'b', label: '重置证书', detail: '重新生成根证书' },
    { id: 'c', label: '移除证书' },
  ]
  test('arrows cycle, Home and End jump, Escape refocuses, choosing reports and closes', async () => {
    const w = attach(mount(ActionMenu, { props: { label: '证书操作', actions }, attachTo: document.body }))
    await w.get('button').trigger('click')
    await nextTick()
    const menu = w.get('[role="menu"]')
    const focused = () => (document.activeElement as HTMLElement).querySelector('.menu-label')?.textContent
    expect(focused()).toBe('导出证书')
    await menu.trigger('keydown', { key: 'ArrowUp' })
    expect(focused()).toBe('移除证书')
    await menu.trigger('keydown', { key: 'ArrowDown' })
    expect(focused()).toBe('导出证书')
    await menu.trigger('keydown', { key: 'End' })
    expect(focused()).toBe('移除证书')
    await menu.trigger('keydown', { key: 'Home' })
    expect(focused()).toBe('导出证书')
    await menu.trigger('keydown', { key: 'Escape' })
    expect(w.find('[role="menu"]').exists()).toBe(false)
    expect(document.activeElement).toBe(w.get('button').element)
    await w.get('button').trigger('click')
    await nextTick()
    expect(w.get('.menu-detail').text()).toBe('重新生成根证书')
    await w.findAll('[role="menuitem"]')[1].trigger('click')
    expect(w.emitted('select')).toEqual([['b']])
    expect(w.find('[role="menu"]').exists()).toBe(false)
  })
})

describe('modal', () => {
  test('focuses the marked element, cannot be dismissed while processing, returns focus on close', async () => {
    const outside = document.createElement('button')
    document.body.appendChild(outside)
    outside.focus()
    const open = ref(false)
    const processing = ref(true)
    const closes: number[] = []
    const Host = defineComponent(() => () =>
      h(
        ModalDialog,
        { open: open.value, title: '安装服务', eyebrow: '后台服务', processing: processing.value, onClose: () => closes.push(1) },
        { default: () => h('input', { 'data-initial-focus': '' }), actions: () => h('button', '确定') },
      ),
    )
    const w = attach(mount(Host, { attachTo: document.body }))
    open.value = true
    await nextTick()
    await nextTick()
    expect(document.activeElement?.hasAttribute('data-initial-focus')).toBe(true)
    expect(w.get('[aria-label="关闭"]').attributes('disabled')).toBeDefined()
    await w.get('[role="dialog"]').trigger('keydown', { key: 'Escape' })
    expect(closes).toHaveLength(0)
    processing.value = false
    await nextTick()
    await w.get('[role="dialog"]').trigger('keydown', { key: 'Escape' })
    expect(closes).toHaveLength(1)
    open.value = false
    await nextTick()
    expect(document.activeElement).toBe(outside)
  })
})
