import { createApp } from 'vue'
import App from './App.vue'
import { useBridge } from './bridge/client'

performance.mark('nbr-modules-evaluated')
const trayError = new URLSearchParams(window.location.search).get('nbr-tray-error') === '1'
// Mounting replaces the static frame inside #app.
const frame = createApp(App, { bridge: useBridge(), trayError }).mount('#app')
performance.mark('nbr-mounted')
// Page tests drive the frame's feedback the way pages will; the program's bridge never asks for this.
if ((window.nbrBridge as { exposeFrameForTests?: boolean } | undefined)?.exposeFrameForTests === true) {
  ;(window as unknown as { __nbrFrame: unknown }).__nbrFrame = frame
}
// Lets the page tests measure the time from navigation to the frame's first render.
requestAnimationFrame(() => performance.mark('nbr-frame-rendered'))
