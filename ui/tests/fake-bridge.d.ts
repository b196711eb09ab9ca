import type { NativeBridge } from '../src/bridge/client'

export interface FakeCall {
  method: string
  args: unknown[]
  text: string
}

export interface FakeBridge {
  native: NativeBridge
  calls: FakeCall[]
  set(method: string, spec: unknown): void
  release(method: string, spec?: unknown): void
  heldCount(method: string): number
  count(method: string): number
  argsOf(method: string): unknown[][]
  emit(name: string, data: unknown): void
}

export function installFakeBridge(options?: {
  results?: Record<string, unknown>
  detached?: boolean
  target?: object
}): FakeBridge
