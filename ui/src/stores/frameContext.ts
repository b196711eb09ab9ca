// What the frame hands to its pages: the shared stores and the feedback operations.
import { inject, type InjectionKey, type Ref } from 'vue'
import type { Bridge } from '../bridge/client'
import type { ThemeMode } from './preferences'
import type { ControlStore } from './control'
import type { Feedback } from './feedback'
import type { ConnectionStore, LogStore, createUpdateStore } from './feeds'
import type { PendingSaves } from './pendingSaves'
import type { createRuleCounts } from './ruleCounts'

export interface FrameContext {
  bridge: Bridge
  control: ControlStore
  feedback: Feedback
  logs: LogStore
  connections: ConnectionStore
  updates: ReturnType<typeof createUpdateStore>
  rules: ReturnType<typeof createRuleCounts>
  saves: PendingSaves
  tourRunning: Ref<boolean>
  /** Bumped when the log page should jump to its newest entries. */
  logsShowNewest: Ref<number>
  /** The settings section another part of the frame asked to open. */
  settingsSection: Ref<string>
  /** Bumped when the settings page asks to replay the onboarding tour. */
  onboardingReplays: Ref<number>
  setThemeMode: (mode: ThemeMode) => void
  setScale: (scale: number) => Promise<void>
  setReleaseWebviewOnTray: (enabled: boolean) => Promise<unknown>
}

export const frameContextKey: InjectionKey<FrameContext> = Symbol('frame')

export function useFrame(): FrameContext {
  const ctx = inject(frameContextKey)
  if (!ctx) throw new Error('useFrame outside the frame')
  return ctx
}
