// Rule counts for the navigation and the connections page.
import { reactive } from 'vue'
import type { Bridge } from '../bridge/client'
import type { ConfigResult, RulesResult } from '../bridge/records'
import { compareU64 } from '../bridge/json64'
import { emptyTable } from '../logic/ownKey'
import { ruleIconAddress } from '../logic/ruleIcon'

export function createRuleCounts(bridge: Bridge) {
  const state = reactive({
    known: false,
    enabled: 0,
    total: 0,
    icons: emptyTable<string>(),
    quic: emptyTable<boolean>(),
  })
  let seq = 0

  async function load(policy: string, online: boolean): Promise<void> {
    const mine = ++seq
    if (!online) {
      Object.assign(state, { known: false, enabled: 0, total: 0, icons: emptyTable<string>(), quic: emptyTable<boolean>() })
      return
    }
    try {
      const [rules, cfg] = await Promise.all([
        bridge.call<RulesResult>('GetRules', policy),
        bridge.call<ConfigResult>('GetConfig', policy),
      ])
      // Only the newest request may write.
      if (mine !== seq || !rules?.ok) return
      const list = Array.isArray(rules.rules) ? rules.rules : []
      const enabled = new Set(Array.isArray(rules.enabled) ? rules.enabled : [])
      const quicIds = new Set(Array.isArray(rules.quicEnabled) ? rules.quicEnabled : [])
      const settings = (cfg?.ok && cfg.config?.settings) || {}
      const sameRevision = cfg?.ok && cfg.config && compareU64(cfg.config.revision, rules.revision) === 0
      const echQuic = !!sameRevision && (settings as { ech?: { enableQUIC?: unknown } }).ech?.enableQUIC === true
      // Rule IDs come from the daemon: "__proto__" is an ID like any other.
      const icons = emptyTable<string>()
      const quic = emptyTable<boolean>()
      for (const r of list) {
        if (!r || typeof r.id !== 'string') continue
        const icon = ruleIconAddress(r.iconData)
        if (icon) icons[r.id] = icon
        // ECH rules follow the saved switch, when the settings read belongs to the same revision.
        quic[r.id] = r.requiresECH && sameRevision ? echQuic : quicIds.has(r.id)
      }
      Object.assign(state, {
        known: true,
        enabled: list.filter((r) => r && enabled.has(r.id)).length,
        total: list.length,
        icons,
        quic,
      })
    } catch {
      // Counts are decoration; the next tick tries again.
    }
  }

  return { state, load }
}
