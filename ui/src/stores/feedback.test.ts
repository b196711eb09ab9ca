import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { createFeedback } from './feedback'

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-12-15T10:00:00Z') })
})
afterEach(() => {
  vi.useRealTimers()
})

describe('feedback', () => {
  test('recent error toasts fold into the report; older ones and later ones are handled apart', async () => {
    const f = createFeedback()
    f.toast('旧错误', 'error', 60_000)
    await vi.advanceTimersByTimeAsync(6000)
    f.toast('连接失败', 'error')
    await vi.advanceTimersByTimeAsync(1000)
    f.toast('保存失败', 'error')
    f.error('服务操作失败', '  端口被占用  ')
    expect(f.state.dialog?.kind).toBe('report')
    expect(f.state.report.entries.map((e) => [e.title, e.message])).toEqual([
      ['操作失败', '连接失败'],
      ['操作失败', '保存失败'],
      ['服务操作失败', '端口被占用'],
    ])
    expect(f.state.toasts.map((t) => t.message)).toEqual(['旧错误'])
    // While the report collects, a new error toast becomes an entry instead.
    expect(f.toast('又失败了', 'error')).toBe(0)
    expect(f.state.report.entries).toHaveLength(4)
    f.resolveDialog(true)
    expect(f.state.report.entries).toHaveLength(0)
    expect(f.state.dialog).toBeNull()
  })

  test('a toast raised under a dialog waits until it closes; hover pauses too', async () => {
    const f = createFeedback()
    const answer = f.confirm('删除', '确定？')
    const id = f.toast('已保存', 'success', 2000)
    const progress = f.toast('正在启动', 'info', 2000, true)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(f.state.toasts.map((t) => t.id)).toEqual([id])
    expect(f.visible(f.state.toasts[0])).toBe(false)
    expect(progress).toBeGreaterThan(0)
    f.resolveDialog(false)
    await expect(answer).resolves.toBe(false)
    f.pauseToast(id, 'hover')
    await vi.advanceTimersByTimeAsync(5000)
    expect(f.state.toasts).toHaveLength(1)
    f.resumeToast(id, 'hover')
    await vi.advanceTimersByTimeAsync(2250)
    expect(f.state.toasts).toHaveLength(0)
  })

  test('countdown toasts stay visible over a dialog but not over the report', () => {
    const f = createFeedback()
    f.toast('正在连接', 'info', 30_000, true)
    void f.alert('提示', '文本')
    expect(f.visible(f.state.toasts[0])).toBe(true)
    f.error('失败', '原因')
    f.resolveDialog(true) // the alert closes; the collected report opens next
    expect(f.state.dialog?.kind).toBe('report')
    expect(f.visible(f.state.toasts[0])).toBe(false)
  })

  test('a new dialog answers the open one with false; an acknowledge returns until confirmed', async () => {
    const f = createFeedback()
    const first = f.confirm('一', '')
    const ack = f.acknowledge('DNS 驱动已自动切换', '说明')
    expect(f.state.dialog?.title).toBe('一')
    f.resolveDialog(true)
    await expect(first).resolves.toBe(true)
    expect(f.state.dialog).toMatchObject({ kind: 'acknowledge', dismissible: false, confirmLabel: '确认' })
    const displacing = f.alert('二', '')
    expect(f.state.dialog?.title).toBe('二')
    f.resolveDialog(true)
    await displacing
    expect(f.state.dialog?.kind).toBe('acknowledge')
    let done = false
    void ack.then(() => (done = true))
    f.resolveDialog(true)
    await Promise.resolve()
    expect(done).toBe(true)
    expect(f.state.dialog).toBeNull()
  })
})
