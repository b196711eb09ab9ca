import { describe, expect, test } from 'vitest'
import { applyResources, type CdnDefault, type ResourceEdit } from './testResources'

type Obj = Record<string, unknown>
const provider = (): Obj => ({
  enabled: true,
  benchmark: { mode: 'latency', randomPercentStart: 0, randomPercentEnd: 20, candidateLimit: 16, benchmarkBatchSize: 8,
    speedConcurrency: 2, minThroughputMbps: 5, resultLimit: 4, ipList: ['1.2.3.0/24'], downloadURL: 'https://old.example/f',
    quicDownloadURL: 'https://old.example/q' },
})
const edit = (over: Partial<ResourceEdit> = {}): ResourceEdit => ({ ipList: '', downloadURL: '', quicDownloadURL: '', ...over })
const full: CdnDefault = { ipList: ['9.9.0.0/16'], downloadURL: 'https://def.example/f', quicDownloadURL: 'https://def.example/q' }

describe('CDN test resources', () => {
  test.each([
    ['nothing typed, nothing in the catalog', edit(), undefined, '当前规则目录缺少测速 IP 列表和测速 URL，无法保存。'],
    ['a URL without a list', edit({ downloadURL: 'https://a.example/f' }), { downloadURL: 'https://d.example/f' }, '当前规则目录缺少配套的测速 IP 列表，无法保存。'],
    ['a list without a URL', edit({ ipList: '1.1.1.0/24' }), { ipList: [] }, '当前规则目录缺少配套的测速 URL，无法保存。'],
    ['an entry with a space', edit({ ipList: '1.1.1.0/24 2.2.2.0/24' }), full, 'Cloudflare IP 列表无效'],
    ['a plain-HTTP download URL', edit({ ipList: '1.1.1.0/24', downloadURL: 'http://a.example/f' }), full, 'Cloudflare 测速 URL无效'],
    ['a QUIC URL on two lines', edit({ quicDownloadURL: 'https://a.example/q\nhttps://b' }), full, 'Cloudflare QUIC 测速 URL无效'],
  ])('%s is refused', (_n, e, def, error) => {
    expect(applyResources('cloudflare', 'Cloudflare', provider(), e, def)).toEqual({ error })
  })

  test('typed values win, empty ones take the catalog default, the rest of the record is kept', () => {
    const r = applyResources('cloudflare', 'Cloudflare', provider(), edit({ ipList: '\n1.1.1.0/24\n\n2.2.2.0/24\n' }), full)
    expect(r).toEqual({
      provider: { ...provider(), benchmark: { ...(provider().benchmark as Obj), ipList: ['1.1.1.0/24', '2.2.2.0/24'],
        downloadURL: 'https://def.example/f', quicDownloadURL: 'https://def.example/q' } },
    })
  })

  test('the QUIC URL is only kept for Cloudflare and dropped when cleared without a default', () => {
    const cf = applyResources('cloudflare', 'Cloudflare', provider(), edit({ ipList: '1.1.1.0/24', downloadURL: 'https://a.example/f' }), {})
    expect('provider' in cf && (cf.provider.benchmark as Obj).quicDownloadURL).toBe(undefined)
    const ak = applyResources('akamai', 'Akamai', provider(), edit({ quicDownloadURL: 'bad' }), full)
    expect('provider' in ak && (ak.provider.benchmark as Obj).quicDownloadURL).toBe('https://old.example/q')
  })
})
