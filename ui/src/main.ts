import { createApp } from 'vue'
import App from './App.vue'
import { useBridge } from './bridge/client'
import './styles/app.css'

const trayError = new URLSearchParams(window.location.search).get('nbr-tray-error') === '1'
const frame = createApp(App, { bridge: useBridge(), trayError }).mount('#app')
// Page tests drive the frame's feedback the way pages will; the program's bridge never asks for this.
if ((window.nbrBridge as { exposeFrameForTests?: boolean } | undefined)?.exposeFrameForTests === true) {
  ;(window as unknown as { __nbrFrame: unknown }).__nbrFrame = frame
}
// Lets the page tests measure the time from navigation to the frame's first render.
requestAnimationFrame(() => performance.mark('nbr-frame-rendered'))
