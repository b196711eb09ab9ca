// The frame's side of the first-run tour: when it starts, where each step leads, how it ends.
import { reactive, type Ref } from 'vue'
import type { PageId } from '../pages'
import { clampStep, clearTourState, isSteamOS, readTourDue, storeTourEnd, tourSteps, type TourEnd } from './tour'

export interface TourHooks {
  tourRunning: Ref<boolean>
  current: Ref<PageId>
  settingsSection: Ref<string>
  selectPage: (id: PageId) => void
  platform: () => string
  /** The operating system's identity from the shell; a failure shows the Linux card. */
  readOsInfo: () => Promise<unknown>
  focusHeading: () => void
}

export interface AutoStartFacts {
  online: boolean
  rulesKnown: number
  actionRunning: boolean
  catalogShown: boolean
}

export function createTourController(h: TourHooks) {
  const state = reactive({ step: 0, prerequisite: false })
  // Due once per page life: a skipped or finished tour does not come back until replayed.
  let due = readTourDue()
  let starting = false

  function goTo(i: number): void {
    state.step = clampStep(i)
    const s = tourSteps[state.step]
    if (s.page === 'settings') h.settingsSection.value = s.section
    h.selectPage(s.page)
  }

  async function start(): Promise<void> {
    if (starting) return
    starting = true
    try {
      let card = false
      if (h.platform() === 'linux') {
        try {
          card = !isSteamOS(await h.readOsInfo())
        } catch {
          card = true
        }
      }
      state.prerequisite = card
      h.tourRunning.value = true
      goTo(0)
    } finally {
      starting = false
    }
  }

  function maybeAutoStart(f: AutoStartFacts): void {
    // Storage is read again: another window of the same profile may have finished it.
    if (!due || !readTourDue() || h.tourRunning.value || h.current.value !== 'service') return
    if (!f.online || f.rulesKnown < 1 || f.actionRunning || !f.catalogShown) return
    due = false
    void start()
  }

  function end(status: TourEnd): void {
    if (!h.tourRunning.value) return
    storeTourEnd(status)
    h.tourRunning.value = false
    state.prerequisite = false
    h.selectPage('service')
    h.focusHeading()
  }

  function replay(): void {
    clearTourState()
    due = false
    void start()
  }

  /** A start that succeeded while the last step shows finishes the tour. */
  function startSucceeded(): void {
    if (h.tourRunning.value && !state.prerequisite && state.step === tourSteps.length - 1) end('completed')
  }

  return {
    state,
    maybeAutoStart,
    start,
    replay,
    next: () => goTo(state.step + 1),
    back: () => goTo(state.step - 1),
    dismissPrerequisite: () => {
      state.prerequisite = false
      goTo(0)
    },
    skip: () => end('skipped'),
    complete: () => end('completed'),
    startSucceeded,
  }
}

export type TourController = ReturnType<typeof createTourController>
