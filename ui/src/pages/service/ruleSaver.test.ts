import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { createRuleSaver, type SaveAnswer } from './ruleSaver'

type Step = SaveAnswer | 'throw' | Promise<SaveAnswer>

function setup(steps: Step[]) {
  const calls: string[][] = []
  const conflicts: number[] = []
  const saver = createRuleSaver({
    save: (_rev, enabled) => {
      calls.push(enabled)
      const s = steps.shift() ?? { ok: true, enabled, quicEnabled: [] }
      if (s === 'throw') return Promise.reject(new Error('gone'))
      return Promise.resolve(s)
    },
    saved: () => {},
    conflict: async () => {
      conflicts.push(1)
      saver.load(9, ['theirs'], [])
    },
  })
  saver.load(1, ['a'], [])
  return { saver, calls, conflicts }
}

const flush = () => vi.advanceTimersByTimeAsync(0)

describe('rule saves', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  test('three quick changes: one save, then one more with the final selection', async () => {
    let release: (a: SaveAnswer) => void = () => {}
    const first = new Promise<SaveAnswer>((r) => (release = r))
    const { saver, calls } = setup([first])
    saver.change(['a', 'b'], [])
    saver.change(['a', 'b', 'c'], [])
    saver.change(['a', 'c'], [])
    release({ ok: true, enabled: ['a', 'b'], quicEnabled: [] })
    await flush()
    expect(calls).toEqual([['a', 'b'], ['a', 'c']])
    expect(saver.state.selection).toEqual(['a', 'c'])
    expect(saver.dirty()).toBe(false)
  })

  test('a revision conflict reloads, drops the change and explains', async () => {
    const { saver, conflicts } = setup([{ ok: false, errorCode: 'config_revision_conflict', message: 'stale' }])
    saver.change(['a', 'b'], [])
    await flush()
    expect(conflicts).toHaveLength(1)
    expect(saver.state.selection).toEqual(['theirs'])
    expect(saver.dirty()).toBe(false)
    expect(saver.state.message).toBe('规则已在其他位置修改，已重新加载最新选择')
  })

  test.each([
    ['unreachable answers', { ok: false, errorCode: 'control_unreachable', message: '后端不可达' } as Step, '后端不可达'],
    ['thrown calls', 'throw' as Step, '规则保存请求未完成'],
  ])('%s retry after 1, 2 and 3 seconds, then stop', async (_name, failure, text) => {
    const { saver, calls } = setup([failure, failure, failure, failure])
    saver.change(['a', 'b'], [])
    await flush()
    expect(saver.state.message).toBe(`${text}，1 秒后重试`)
    for (const [wait, n] of [[1000, 2], [2000, 3], [3000, 4]]) {
      await vi.advanceTimersByTimeAsync(wait - 1)
      expect(calls).toHaveLength(n - 1)
      await vi.advanceTimersByTimeAsync(1)
      expect(calls).toHaveLength(n)
    }
    await vi.advanceTimersByTimeAsync(10_000)
    expect(calls).toHaveLength(4)
    expect(saver.state.selection).toEqual(['a', 'b'])
    expect(saver.dirty()).toBe(true)
    if (failure === 'throw') expect(saver.state.message).toBe('规则保存请求连续失败；当前选择仍保留在页面中')
  })

  test('a thrown call after a newer change saves again at once', async () => {
    let fail: (e: Error) => void = () => {}
    const first = new Promise<SaveAnswer>((_r, j) => (fail = j))
    const { saver, calls } = setup([first])
    saver.change(['a', 'b'], [])
    saver.change(['b'], [])
    fail(new Error('cut'))
    await flush()
    expect(calls).toEqual([['a', 'b'], ['b']])
    expect(saver.dirty()).toBe(false)
  })

  test('finishing cancels a scheduled retry and saves now', async () => {
    const { saver, calls } = setup([{ ok: false, errorCode: 'control_timeout', message: '超时' }])
    saver.change(['a', 'b'], [])
    await flush()
    const done = saver.finish()
    await vi.advanceTimersByTimeAsync(100)
    expect(await done).toBe(true)
    expect(calls).toHaveLength(2)
  })
})
