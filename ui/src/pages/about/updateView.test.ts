import { describe, expect, test } from 'vitest'
import { chipText, formatRate, formatSize, primaryLabel, type PanelFacts } from './updateView'

describe('sizes', () => {
  test.each([
    [0, '0 B'], [-5, '0 B'], [Number.NaN, '0 B'], ['12', '0 B'], [1023, '1023 B'], [1536, '1.5 KB'],
    [150 * 1024 * 1024, '150 MB'], [99.94 * 1024 * 1024, '99.9 MB'], [5 * 1024 ** 4, '5120 GB'],
  ])('%s reads %s', (v, want) => {
    expect(formatSize(v)).toBe(want)
  })
  test.each([[0, '计算速率中…'], [2048, '2.0 KB/s']])('rate %s', (v, want) => {
    expect(formatRate(v)).toBe(want)
  })
})

const linuxPackage = { success: true, available: true, downloadUrl: 'https://u/p', platform: 'linux' }
const facts = (over: Partial<PanelFacts>): PanelFacts => ({ status: null, platform: 'linux', updating: false, progress: null, checking: false, ...over })
const progress = (percent: number) => ({ downloadedBytes: 1, totalBytes: 2, bytesPerSecond: 0, percent })

describe('update panel labels', () => {
  test.each([
    ['nothing yet', facts({}), '检查更新', '等待检查'],
    ['checking', facts({ checking: true }), '正在检查…', '检查中'],
    ['up to date', facts({ status: { success: true, available: false } }), '重新检查', '已是最新'],
    ['a failed check', facts({ status: { success: false, available: false } }), '重新检查', '检查失败'],
    ['available without a package', facts({ status: { success: true, available: true } }), '重新检查', '发现新版本'],
    ['a Linux package', facts({ status: linuxPackage }), '下载更新包', '发现新版本'],
    ['a package elsewhere', facts({ status: linuxPackage, platform: 'windows' }), '复制下载地址', '发现新版本'],
    ['automatic', facts({ status: { ...linuxPackage, automatic: true }, platform: 'windows' }), '下载并自动更新', '发现新版本'],
    ['preparing', facts({ status: linuxPackage, updating: true }), '正在准备更新…', '正在下载'],
    ['downloading', facts({ status: linuxPackage, updating: true, progress: progress(42.6) }), '正在下载 43%', '正在下载'],
    ['verifying', facts({ status: linuxPackage, updating: true, progress: progress(100) }), '下载完成，正在校验…', '正在下载'],
  ])('%s', (_n, f, primary, chip) => {
    expect(primaryLabel(f)).toBe(primary)
    expect(chipText(f)).toBe(chip)
  })
})
