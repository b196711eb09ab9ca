import type { Bridge } from './client'
import { ClipboardMethod } from './names'

/** Copies text through the shell; resolves false when the shell could not. */
export async function copyText(bridge: Bridge, text: string): Promise<boolean> {
  try {
    await bridge.call(ClipboardMethod.setText, text)
    return true
  } catch {
    return false
  }
}

/** Reads the clipboard through the shell; "" when it is empty or unreadable. */
export async function pasteText(bridge: Bridge): Promise<string> {
  try {
    const v = await bridge.call<unknown>(ClipboardMethod.getText)
    return typeof v === 'string' ? v : ''
  } catch {
    return ''
  }
}
