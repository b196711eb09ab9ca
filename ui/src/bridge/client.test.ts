import { afterEach, describe, expect, test, vi } from 'vitest'
import { installFakeBridge } from '../../tests/fake-bridge.js'
import { BridgeTimeoutError, createBridge, previewMessage } from './client'
import type { MethodName } from './methods'

describe('bridge client', () => {
  test('resolves results exactly, rejects failures and ignores stray replies', async () => {
    const fake = installFakeBridge({
      detached: true,
      results: { GetStatus: { $raw: '{"generation":18446744073709551615}' }, RestartService: { $error: 'boom' } },
    })
    const bridge = createBridge(fake.native)
    fake.native.onReply?.('{"id":999,"ok":true,"result":1}')
    fake.native.onReply?.('not json')
    await expect(bridge.call('GetStatus', 'auto')).resolves.toEqual({ generation: 18446744073709551615n })
    await expect(bridge.call('RestartService')).rejects.toThrow('boom')
    // @ts-expect-error a name missing from bridge/methods.json does not compile
    await expect(bridge.call('NoSuchMethod')).rejects.toThrow('unknown method')
    expect(fake.calls.map((c) => c.text)[0]).toBe('{"id":1,"method":"GetStatus","args":["auto"]}')
  })

  test('sends BigInt arguments as bare integers', async () => {
    const fake = installFakeBridge({ detached: true })
    await createBridge(fake.native).call('StartLogStream', 'auto', 18446744073709551615n)
    expect(fake.calls[0].text).toContain('["auto",18446744073709551615]')
  })

  test('delivers events to subscribers until they unsubscribe', () => {
    const fake = installFakeBridge({ detached: true })
    const bridge = createBridge(fake.native)
    const seen: unknown[] = []
    const off = bridge.on('nbr:traffic', (d) => seen.push(d))
    fake.emit('nbr:traffic', { $raw: '{"uploadTotalBytes":18446744073709551615}' })
    off()
    fake.emit('nbr:traffic', { uploadTotalBytes: 1 })
    expect(seen).toEqual([{ uploadTotalBytes: 18446744073709551615n }])
  })

  test('without a bridge every call rejects with the preview message', async () => {
    const bridge = createBridge(undefined)
    expect(bridge.available).toBe(false)
    await expect(bridge.call('GetStatus', 'auto')).rejects.toThrow(previewMessage)
  })
})

describe('bridge call time-outs', () => {
  afterEach(() => {
    vi.useRealTimers()
  })

  test.each([
    ['GetStatus', 30_000],
    ['GetEngineOperation', 30_000],
    ['BenchmarkCDN', 200_000],
    ['RunEngineAction', 340_000],
    ['InstallService', 1_830_000],
    ['constructor', 30_000],
  ])('an unanswered %s rejects after %i ms and its late reply is dropped', async (method, ms) => {
    vi.useFakeTimers()
    const fake = installFakeBridge({ detached: true, results: { [method]: { $hold: true, then: 'late' } } })
    const bridge = createBridge(fake.native)
    let outcome: unknown = 'pending'
    // 'constructor' is not a method; the cast shows a name from outside the table still gets the default.
    const call = bridge.call(method as MethodName).then(
      (v) => (outcome = v),
      (e: unknown) => (outcome = e),
    )
    await vi.advanceTimersByTimeAsync(ms - 1)
    expect(outcome).toBe('pending')
    await vi.advanceTimersByTimeAsync(1)
    await call
    expect(outcome).toBeInstanceOf(BridgeTimeoutError)
    expect((outcome as Error).message).toBe(`程序在 ${ms / 1000} 秒内没有答复 ${method} 调用`)
    fake.release(method)
    await vi.advanceTimersByTimeAsync(0)
    expect(outcome).toBeInstanceOf(BridgeTimeoutError)
    // The id is gone for good: the next call is answered normally.
    fake.set(method, 'fresh')
    await expect(bridge.call(method as MethodName)).resolves.toBe('fresh')
  })

  // Set only for end-to-end tests: the program's deadlines are shortened by the same factor.
  test.each([
    [0.1, 34_000],
    [2, 340_000],
    [0, 340_000],
  ])('a time scale of %s makes RunEngineAction wait %i ms', async (timeScale, ms) => {
    vi.useFakeTimers()
    const fake = installFakeBridge({ detached: true, results: { RunEngineAction: { $hold: true } } })
    const bridge = createBridge({ ...fake.native, post: (t: string) => fake.native.post(t), timeScale })
    let outcome: unknown = 'pending'
    const call = bridge.call('RunEngineAction').catch((e: unknown) => (outcome = e))
    await vi.advanceTimersByTimeAsync(ms - 1)
    expect(outcome).toBe('pending')
    await vi.advanceTimersByTimeAsync(1)
    await call
    expect(outcome).toBeInstanceOf(BridgeTimeoutError)
  })

  test('an answered call leaves no timer behind', async () => {
    vi.useFakeTimers()
    const fake = installFakeBridge({ detached: true })
    await createBridge(fake.native).call('GetStatus', 'auto')
    expect(vi.getTimerCount()).toBe(0)
  })
})
