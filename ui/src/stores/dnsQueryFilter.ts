// The saved "hide DNS queries" switch of the log view (settings key
// logs.filterDNSQueries): read with the configuration, written back on change.
import { ref } from 'vue'
import type { Bridge } from '../bridge/client'
import type { ConfigResult } from '../bridge/records'

export function createDnsQueryFilter(bridge: Bridge, onFailure: (message: string) => void) {
  const checked = ref(false)
  const busy = ref(false)
  let seq = 0

  function take(r: ConfigResult | null | undefined): void {
    const logs = (r?.config?.settings as { logs?: { filterDNSQueries?: unknown } } | undefined)?.logs
    checked.value = logs?.filterDNSQueries === true
  }

  async function load(policy: string): Promise<void> {
    const mine = ++seq
    try {
      const r = await bridge.call<ConfigResult>('GetConfig', policy)
      if (mine === seq && r?.ok) take(r)
    } catch {
      // The switch keeps its last known value.
    }
  }

  /** Reads the newest document, changes the one key and saves it with that revision. */
  async function save(policy: string, value: boolean): Promise<void> {
    if (busy.value) return
    busy.value = true
    const mine = ++seq
    const before = checked.value
    checked.value = value
    try {
      const cur = await bridge.call<ConfigResult>('GetConfig', policy)
      if (!cur?.ok || !cur.config) throw new Error(cur?.message || '无法读取配置')
      const settings = { ...cur.config.settings }
      const logs = settings.logs && typeof settings.logs === 'object' ? settings.logs : {}
      settings.logs = { ...logs, filterDNSQueries: value }
      const r = await bridge.call<ConfigResult>('SaveConfig', policy, cur.config.revision, settings)
      if (!r?.ok) throw new Error(r?.message || '保存失败')
      if (mine === seq) take(r.config ? r : { ...cur, config: { ...cur.config, settings } })
    } catch (e) {
      if (mine === seq) checked.value = before
      onFailure(e instanceof Error ? e.message : String(e))
    } finally {
      busy.value = false
    }
  }

  return { checked, busy, load, save }
}
