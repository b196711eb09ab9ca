// The CDN test resources (IP list, download URL, QUIC URL) are edited in a dialog and
// only reach the draft whole and valid: a half-set pair would make the provider's
// benchmark fail on the daemon instead of on the page.
import { providerMessage } from './validate'

type Obj = Record<string, unknown>

export interface ResourceEdit {
  ipList: string
  downloadURL: string
  quicDownloadURL: string
}

export interface CdnDefault {
  ipList?: unknown
  downloadURL?: unknown
  quicDownloadURL?: unknown
}

const str = (v: unknown) => (typeof v === 'string' ? v : '')
const strings = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [])
const entries = (text: string) =>
  text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '')

export function editOf(provider: Obj | null): ResourceEdit {
  const b = (provider?.benchmark ?? {}) as Obj
  return { ipList: strings(b.ipList).join('\n'), downloadURL: str(b.downloadURL), quicDownloadURL: str(b.quicDownloadURL) }
}

export function defaultEdit(d: CdnDefault | undefined): ResourceEdit {
  return { ipList: strings(d?.ipList).join('\n'), downloadURL: str(d?.downloadURL), quicDownloadURL: str(d?.quicDownloadURL) }
}

/** The provider record with the edited resources; empty fields take the rule catalog's default. */
export function applyResources(
  key: string,
  label: string,
  provider: Obj,
  edit: ResourceEdit,
  def: CdnDefault | undefined,
): { provider: Obj } | { error: string } {
  const list = entries(edit.ipList)
  const ipList = list.length ? list : strings(def?.ipList)
  const downloadURL = edit.downloadURL.trim() || str(def?.downloadURL)
  if (!ipList.length && !downloadURL) return { error: '当前规则目录缺少测速 IP 列表和测速 URL，无法保存。' }
  if (!ipList.length) return { error: '当前规则目录缺少配套的测速 IP 列表，无法保存。' }
  if (!downloadURL) return { error: '当前规则目录缺少配套的测速 URL，无法保存。' }
  const next = JSON.parse(JSON.stringify(provider)) as Obj
  const b = (next.benchmark ?? {}) as Obj
  next.benchmark = b
  b.ipList = ipList
  b.downloadURL = downloadURL
  if (key === 'cloudflare') {
    const quic = edit.quicDownloadURL.trim() || str(def?.quicDownloadURL)
    if (quic) b.quicDownloadURL = quic
    else delete b.quicDownloadURL
  }
  const invalid = providerMessage(key, label, next)
  return invalid ? { error: invalid } : { provider: next }
}
