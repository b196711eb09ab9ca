// Rule icons come from the daemon's catalog as text. Only an inline base64 image is
// shown: no network address, no script scheme, nothing that could load from elsewhere.

const maxIconChars = 256 * 1024
const imageDataAddress = /^data:image\/[a-z0-9][a-z0-9.+-]*;base64,[a-z0-9+/]+={0,2}$/i

/** The icon text when it is a data:image/…;base64, address, otherwise ''. */
export function ruleIconAddress(v: unknown): string {
  return typeof v === 'string' && v.length <= maxIconChars && imageDataAddress.test(v) ? v : ''
}
