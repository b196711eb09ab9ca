import { describe, expect, test } from 'vitest'
import { installFakeBridge } from '../../tests/fake-bridge.js'
import { createBridge, previewMessage } from './client'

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
