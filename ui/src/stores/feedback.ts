// Toasts, dialogs and the collected error report, shared by every page.
import { reactive } from 'vue'
import { addReportEntry, emptyReport, type ReportState } from '../logic/errorReport'

export type Tone = 'info' | 'success' | 'warning' | 'error'

export interface Toast {
  id: number
  message: string
  tone: Tone
  countdown: boolean
  duration: number
  remaining: number
  createdAt: number
  hover: boolean
  focus: boolean
  held: boolean
}

export type DialogKind = 'alert' | 'confirm' | 'acknowledge' | 'report'

export interface Dialog {
  id: number
  kind: DialogKind
  title: string
  message: string
  confirmLabel: string
  cancelLabel: string
  destructive: boolean
  dismissible: boolean
  resolve: (v: boolean) => void
}

const minToastMs = 1000
const tickMs = 250
const foldWindowMs = 5000

export interface FeedbackHooks {
  /** Opens the log page at its newest entries. */
  openLogs?: () => void
}

export function createFeedback(hooks: FeedbackHooks = {}) {
  const state = reactive({
    toasts: [] as Toast[],
    dialog: null as Dialog | null,
    report: emptyReport() as ReportState,
  })
  let nextId = 1
  let ticker: ReturnType<typeof setInterval> | null = null
  let lastTick = 0
  const acknowledgements: { title: string; message: string; resolve: () => void }[] = []

  function visible(t: Toast): boolean {
    const d = state.dialog
    if (!d) return true
    return d.kind !== 'report' && t.countdown
  }

  function running(t: Toast): boolean {
    return visible(t) && !t.hover && !t.focus && !t.held
  }

  function tick(): void {
    const now = Date.now()
    const elapsed = Math.max(0, now - lastTick)
    lastTick = now
    for (const t of [...state.toasts]) {
      if (!running(t)) continue
      t.remaining -= elapsed
      if (t.remaining <= 0) closeToast(t.id)
    }
    if (state.toasts.length === 0 && ticker) {
      clearInterval(ticker)
      ticker = null
    }
  }

  function ensureTicker(): void {
    if (ticker) return
    lastTick = Date.now()
    ticker = setInterval(tick, tickMs)
  }

  function reportCollecting(): boolean {
    return state.report.entries.length > 0 || state.report.extra > 0
  }

  function toast(message: string, tone: Tone = 'info', duration = 5000, countdown = false): number {
    if (tone === 'error' && reportCollecting()) {
      error('操作失败', message)
      return 0
    }
    const ms = Math.max(minToastMs, Number.isFinite(duration) ? duration : 5000)
    const t: Toast = {
      id: nextId++,
      message,
      tone,
      countdown,
      duration: ms,
      remaining: ms,
      createdAt: Date.now(),
      hover: false,
      focus: false,
      held: false,
    }
    state.toasts.push(t)
    ensureTicker()
    return t.id
  }

  function find(id: number): Toast | undefined {
    return state.toasts.find((t) => t.id === id)
  }

  function updateToast(id: number, message: string, duration?: number): boolean {
    const t = find(id)
    if (!t) return false
    t.message = message
    if (duration !== undefined) {
      t.duration = Math.max(minToastMs, duration)
      t.remaining = t.duration
    }
    return true
  }

  function closeToast(id: number): void {
    const i = state.toasts.findIndex((t) => t.id === id)
    if (i >= 0) state.toasts.splice(i, 1)
  }

  function pauseToast(id: number, reason: 'hover' | 'focus' | 'held' = 'held'): void {
    const t = find(id)
    if (t) t[reason] = true
  }

  function resumeToast(id: number, reason: 'hover' | 'focus' | 'held' = 'held'): void {
    const t = find(id)
    if (t) t[reason] = false
  }

  function open(d: Omit<Dialog, 'id'>): void {
    const prev = state.dialog
    state.dialog = { ...d, id: nextId++ }
    // The displaced dialog answers false; a displaced report keeps its entries.
    if (prev) prev.resolve(false)
  }

  function afterDialogClosed(): void {
    if (state.dialog) return
    if (reportCollecting()) {
      openReport()
      return
    }
    const ack = acknowledgements.shift()
    if (ack) showAcknowledge(ack)
  }

  function resolveDialog(result: boolean): void {
    const d = state.dialog
    if (!d) return
    state.dialog = null
    if (d.kind === 'report') state.report = emptyReport()
    d.resolve(result)
    afterDialogClosed()
  }

  function alert(title = '提示', message = '', confirmLabel = '知道了'): Promise<boolean> {
    return new Promise((resolve) =>
      open({ kind: 'alert', title: title || '提示', message, confirmLabel, cancelLabel: '', destructive: false, dismissible: true, resolve }),
    )
  }

  function confirm(
    title = '提示',
    message = '',
    confirmLabel = '确认',
    cancelLabel = '取消',
    destructive = false,
  ): Promise<boolean> {
    return new Promise((resolve) =>
      open({ kind: 'confirm', title: title || '提示', message, confirmLabel, cancelLabel, destructive, dismissible: true, resolve }),
    )
  }

  function showAcknowledge(a: { title: string; message: string; resolve: () => void }): void {
    open({
      kind: 'acknowledge',
      title: a.title || '提示',
      message: a.message,
      confirmLabel: '确认',
      cancelLabel: '',
      destructive: false,
      dismissible: false,
      resolve: (ok) => {
        if (ok) a.resolve()
        else acknowledgements.unshift(a) // shown again once the dialog that displaced it closes
      },
    })
  }

  /** Shows a dialog that only "确认" closes, once no other dialog is open. */
  function acknowledge(title: string, message: string): Promise<void> {
    return new Promise((resolve) => {
      const a = { title, message, resolve }
      if (state.dialog) acknowledgements.push(a)
      else showAcknowledge(a)
    })
  }

  function openReport(): void {
    open({
      kind: 'report',
      title: '错误详情',
      message: '',
      confirmLabel: '知道了',
      cancelLabel: '',
      destructive: false,
      dismissible: true,
      resolve: () => {},
    })
  }

  function error(title: string, message: string, contextStart: number = Date.now()): void {
    const now = Date.now()
    const text = (message ?? '').trim()
    if (!text) return
    // Recent error toasts become part of the report instead of lingering beside it.
    for (const t of [...state.toasts]) {
      if (t.tone === 'error' && now - t.createdAt <= foldWindowMs) {
        addReportEntry(state.report, '操作失败', t.message, t.createdAt)
        closeToast(t.id)
      }
    }
    addReportEntry(state.report, title, text, now, contextStart)
    if (!state.dialog) openReport()
  }

  function openLogsFromToast(id: number): void {
    closeToast(id)
    hooks.openLogs?.()
  }

  function openLogsFromReport(): void {
    resolveDialog(true)
    hooks.openLogs?.()
  }

  function dispose(): void {
    if (ticker) clearInterval(ticker)
    ticker = null
    state.toasts.splice(0)
  }

  return {
    state,
    visible,
    toast,
    updateToast,
    closeToast,
    pauseToast,
    resumeToast,
    alert,
    confirm,
    acknowledge,
    error,
    resolveDialog,
    openLogsFromToast,
    openLogsFromReport,
    dispose,
    setHooks(h: FeedbackHooks) {
      Object.assign(hooks, h)
    },
  }
}

export type Feedback = ReturnType<typeof createFeedback>
