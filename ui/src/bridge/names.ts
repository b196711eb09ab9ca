// Groups of bridge method names the page uses by role; each must be a method of
// bridge/methods.json (src/bridge/methods.ts), which the compiler checks.
import type { MethodName } from './methods'

export const WindowMethod = {
  minimise: 'WindowMinimise',
  toggleMaximise: 'WindowToggleMaximise',
  close: 'WindowClose',
  startDrag: 'WindowStartDrag',
  name: 'WindowName',
  isMaximised: 'WindowIsMaximised',
  getSize: 'WindowGetSize',
  setSize: 'WindowSetSize',
  getPosition: 'WindowGetPosition',
  setPosition: 'WindowSetPosition',
  setZoom: 'WindowSetZoom',
  centre: 'WindowCentre',
  quit: 'ApplicationQuit',
} as const satisfies Record<string, MethodName>

export const ClipboardMethod = {
  setText: 'ClipboardSetText',
  getText: 'ClipboardGetText',
} as const satisfies Record<string, MethodName>

export const ShellEvent = {
  maximised: 'nbr:window-maximised',
  unmaximised: 'nbr:window-unmaximised',
  focus: 'nbr:window-focus',
  blur: 'nbr:window-blur',
} as const

export const ProgramEvent = {
  handoffComplete: 'nbr:backend-handoff-complete',
  trayServiceError: 'nbr:tray-service-error',
  logs: 'nbr:logs',
  connections: 'nbr:connections',
  traffic: 'nbr:traffic',
  updateProgress: 'nbr:application-update-progress',
} as const

/** ControlService methods behind the live logs, connections and exports. */
export const StreamMethod = {
  startLogStream: 'StartLogStream',
  setLogStreamVisible: 'SetLogStreamVisible',
  startConnectionStream: 'StartConnectionStream',
  setConnectionStreamVisible: 'SetConnectionStreamVisible',
  disconnectConnection: 'DisconnectConnection',
  disconnectAllConnections: 'DisconnectAllConnections',
  exportDiagnostics: 'ExportDiagnostics',
} as const satisfies Record<string, MethodName>
