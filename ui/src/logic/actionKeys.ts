import type { ConnectionView } from '../bridge/records'
import { u64Text } from '../bridge/json64'

export interface KeySources {
  randomUUID?: () => string
  now: () => number
  random: () => number
}

const browserSources = (): KeySources => ({
  randomUUID:
    typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function' ? () => crypto.randomUUID() : undefined,
  now: () => Date.now(),
  random: Math.random,
})

/** Idempotency key of an engine action started from the page. */
export function engineActionKey(action: string, src: KeySources = browserSources()): string {
  if (src.randomUUID) return `engine-${action}-${src.randomUUID()}`
  const tail = src.random().toString(36).slice(2, 12) || '0'
  return `engine-${action}-${src.now()}-${tail}`
}

/** Key of the DNS-driver warning being shown, or "" when there is none. */
export function dnsWarningKey(view: ConnectionView): string {
  if (view.engine !== 'running') return ''
  const dns = (view.components ?? []).find((c) => c && c.name === 'dns')
  if (!dns || !dns.warning) return ''
  return [view.daemonVersion, u64Text(view.generation), dns.warningId ?? '', dns.warning].join('|')
}
