// The first-run tour: its stored state, its steps and where its card goes.

export const tourStorageKey = 'nbr-v15-onboarding'
export const tourVersion = 1

export type TourEnd = 'completed' | 'skipped'

/** Due when the stored state is missing, unreadable, not {version, status} or older. */
export function tourDue(stored: string | null): boolean {
  if (stored === null) return true
  let v: unknown
  try {
    v = JSON.parse(stored)
  } catch {
    return true
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return true
  const version = (v as { version?: unknown }).version
  return typeof version !== 'number' || !Number.isFinite(version) || version < tourVersion
}

function storage(): Storage | null {
  try {
    return window.localStorage
  } catch {
    return null
  }
}

export function readTourDue(): boolean {
  try {
    return tourDue(storage()?.getItem(tourStorageKey) ?? null)
  } catch {
    return true
  }
}

export function storeTourEnd(status: TourEnd): void {
  try {
    storage()?.setItem(tourStorageKey, JSON.stringify({ version: tourVersion, status }))
  } catch {
    // Without storage the tour simply comes again next time.
  }
}

export function clearTourState(): void {
  try {
    storage()?.removeItem(tourStorageKey)
  } catch {
    // Nothing stored, nothing to clear.
  }
}

export interface TourStep {
  id: string
  page: 'service' | 'settings'
  /** The settings section the step opens. */
  section: string
  title: string
  text: string
}

export const tourSteps: readonly TourStep[] = [
  { id: 'service-list', page: 'service', section: '', title: '选择需要的服务', text: '勾选你需要访问的服务。选择会自动保存，之后也可以随时调整。' },
  { id: 'network-takeover', page: 'settings', section: 'takeover', title: '选择网络接管方式', text: 'Hosts、DNS 重定向和系统代理可以组合使用。完全关闭时将仅监听端口' },
  { id: 'startup-window', page: 'settings', section: 'startup', title: '设置启动与窗口行为', text: '这里分别控制界面程序、后台服务，以及打开程序后是否自动启动和隐藏窗口。' },
  { id: 'cdn-acceleration', page: 'settings', section: 'cdn', title: '按需开启 CDN 优选', text: '主要加速 Steam 商店可先考虑 Akamai；需要更广泛的 CDN 加速时，可配合 DNS 重定向开启其他线路。' },
  { id: 'service-control', page: 'service', section: '', title: '启动服务', text: '确认选择后点击“启动服务”。启动前会自动检查配置，失败时会保留窗口并告诉你如何处理。' },
]

/** The element a step highlights: service-page targets carry the step's name, settings sections theirs. */
export function targetSelector(step: TourStep): string {
  return step.page === 'service' ? `[data-tour-target="${step.id}"]` : `[data-settings-section="${step.section}"]`
}

export const clampStep = (i: number): number => (Number.isFinite(i) ? Math.min(tourSteps.length - 1, Math.max(0, Math.trunc(i))) : 0)

/** SteamOS needs no extra packages: the system's identifier, name or branding says so. */
export function isSteamOS(info: unknown): boolean {
  if (!info || typeof info !== 'object') return false
  return Object.values(info as Record<string, unknown>).some(
    (v) => typeof v === 'string' && v.trim().toLowerCase().includes('steamos'),
  )
}

export interface Distro {
  name: string
  variants: string
  command: string
}

export const distros: readonly Distro[] = [
  { name: 'Bazzite', variants: '', command: 'sudo rpm-ostree install nss-tools libnetfilter_queue' },
  { name: 'Fedora', variants: '', command: 'sudo dnf install -y nss-tools libnetfilter_queue' },
  { name: 'Red Hat 系列', variants: 'RHEL / CentOS / Oracle Linux', command: 'yum install -y nss-tools libnetfilter_queue' },
  { name: 'Debian 系列', variants: 'Debian / Ubuntu / Linux Mint / Kali', command: 'apt install -y libnss3-tools libnetfilter-queue1' },
  { name: 'SUSE 系列', variants: 'openSUSE / SLES', command: 'zypper install -y mozilla-nss-tools libnetfilter_queue1' },
  { name: 'Arch Linux', variants: '', command: 'pacman -S --noconfirm nss libnetfilter_queue' },
  {
    name: 'Gentoo',
    variants: '',
    command: 'echo "dev-libs/nss utils" | tee -a /etc/portage/package.use\nemerge --ask dev-libs/nss net-libs/libnetfilter_queue',
  },
  { name: 'Alpine Linux', variants: '', command: 'apk add nss-tools libnetfilter_queue' },
]

export interface Rect {
  left: number
  top: number
  width: number
  height: number
}

export interface CardPlace {
  mode: 'right' | 'below' | 'left' | 'above' | 'sheet'
  left: number
  top: number
  width: number
}

const gap = 12
const minCard = 280
const pad = 8

/** Small windows get a bottom sheet. */
export const compactWindow = (w: number, h: number): boolean => w <= 1024 || h <= 520

/** The target enlarged by 8 px and clipped to the window. */
export function highlightRect(t: Rect, w: number, h: number): Rect {
  const left = Math.max(0, t.left - pad)
  const top = Math.max(0, t.top - pad)
  const right = Math.min(w, t.left + t.width + pad)
  const bottom = Math.min(h, t.top + t.height + pad)
  return { left, top, width: Math.max(0, right - left), height: Math.max(0, bottom - top) }
}

/**
 * Right, below, left or above the highlight, first that fits, 12 px away and 12 px inside the
 * window; otherwise (and in small windows) a bottom sheet.
 */
export function placeCard(hl: Rect, card: { width: number; height: number }, w: number, h: number): CardPlace {
  const width = Math.max(minCard, Math.min(card.width, w - 2 * gap))
  const sheet: CardPlace = { mode: 'sheet', left: gap, top: Math.max(gap, h - gap - card.height), width: Math.min(Math.max(minCard, w - 2 * gap), w - 2 * gap) }
  if (compactWindow(w, h)) return sheet
  const clampTop = (y: number) => Math.min(Math.max(gap, y), h - gap - card.height)
  const clampLeft = (x: number) => Math.min(Math.max(gap, x), w - gap - width)
  const fitsV = card.height + 2 * gap <= h
  const rightX = hl.left + hl.width + gap
  if (fitsV && w - gap - rightX >= Math.max(minCard, width)) return { mode: 'right', left: rightX, top: clampTop(hl.top), width }
  const belowY = hl.top + hl.height + gap
  if (belowY + card.height <= h - gap) return { mode: 'below', left: clampLeft(hl.left), top: belowY, width }
  const leftX = hl.left - gap - width
  if (fitsV && leftX >= gap) return { mode: 'left', left: leftX, top: clampTop(hl.top), width }
  const aboveY = hl.top - gap - card.height
  if (aboveY >= gap) return { mode: 'above', left: clampLeft(hl.left), top: aboveY, width }
  return sheet
}
