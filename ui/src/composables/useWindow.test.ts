import { beforeEach, describe, expect, test } from 'vitest'
import { installFakeBridge } from '../../tests/fake-bridge.js'
import { createBridge } from '../bridge/client'
import { useWindow } from './useWindow'

beforeEach(() => {
  localStorage.clear()
  sessionStorage.clear()
  document.documentElement.style.removeProperty('--ui-scale')
})

describe('window handshake and zoom', () => {
  // The list is exact: the page never asks the shell to centre the window on Linux.
  test('resizes from the session scale around the old centre, zooms, then completes start-up', async () => {
    localStorage.setItem('nbr-ui-scale', '150')
    localStorage.setItem('nbr-release-webview-on-tray', '0')
    const fake = installFakeBridge({ detached: true, results: { WindowGetSize: { width: 1000, height: 600 }, WindowGetPosition: { x: 100, y: 50 } } })
    const win = useWindow(createBridge(fake.native))
    await win.handshake()
    expect(fake.calls.map((c) => c.method)).toEqual([
      'WindowGetSize', 'WindowGetPosition', 'WindowSetSize', 'WindowSetPosition', 'WindowSetZoom', 'WindowName', 'CompleteWindowStartup',
    ])
    expect(fake.argsOf('WindowSetSize')).toEqual([[1500, 900]])
    expect(fake.argsOf('WindowSetPosition')).toEqual([[-150, -100]])
    expect(fake.argsOf('WindowSetZoom')).toEqual([[1.5]])
    expect(fake.argsOf('CompleteWindowStartup')).toEqual([['main', false]])
    expect(sessionStorage.getItem('nbr-window-scale')).toBe('150')
  })

  test('a scale change rounds, clamps, resizes by the ratio and falls back to CSS zoom', async () => {
    const fake = installFakeBridge({ detached: true, results: { WindowGetSize: { width: 1000, height: 600 }, WindowSetZoom: { $error: 'no zoom' } } })
    const win = useWindow(createBridge(fake.native))
    await win.setScale(204)
    expect(win.scale.value).toBe(200)
    expect(fake.argsOf('WindowSetSize')).toEqual([[2000, 1200]])
    expect(fake.count('WindowSetPosition')).toBe(0)
    expect(document.documentElement.style.getPropertyValue('--ui-scale')).toBe('2')
    expect([localStorage.getItem('nbr-ui-scale'), sessionStorage.getItem('nbr-window-scale')]).toEqual(['200', '200'])
    await win.setScale(999)
    expect(win.scale.value).toBe(300)
    await win.setScale(296)
    expect(fake.count('WindowSetSize')).toBe(2)
  })
})
