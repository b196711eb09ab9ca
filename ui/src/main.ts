import { createApp } from 'vue'
import App from './App.vue'
import { useBridge } from './bridge/client'
import './styles/app.css'

const trayError = new URLSearchParams(window.location.search).get('nbr-tray-error') === '1'
createApp(App, { bridge: useBridge(), trayError }).mount('#app')
// Lets the page tests measure the time from navigation to the frame's first render.
requestAnimationFrame(() => performance.mark('nbr-frame-rendered'))
