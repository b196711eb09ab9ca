import type { ConnectionView } from '../bridge/records'

const changingStates = new Set(['installing', 'upgrading', 'restarting', 'uninstalling'])
const blockingServiceErrors = new Set([
  'service_install_integrity_failed',
  'service_resource_integrity_failed',
  'service_unit_invalid',
  'service_install_path_upgrade_required',
  'service_autostart_upgrade_required',
])

export function isServiceChanging(view: ConnectionView): boolean {
  return changingStates.has(view.serviceState)
}

export function isHandoffInProgress(view: ConnectionView): boolean {
  if (view.serviceOperation !== 'backend_handoff') return false
  const phase = view.serviceOperationPhase ?? ''
  return phase !== 'completed' && phase !== 'failed'
}

/** A handoff that ended without completing; a start then retries it. */
export function isHandoffFailed(view: ConnectionView): boolean {
  return (
    view.serviceOperation === 'backend_handoff' &&
    view.serviceOperationPhase === 'failed' &&
    (view.errorCode === 'backend_handoff_incomplete' || view.serviceErrorCode === 'backend_handoff_incomplete')
  )
}

/**
 * The page's copy of the program's Linux rules, so that buttons are disabled
 * before a request would be refused. "stop" is never blocked.
 */
export function isEngineActionBlocked(view: ConnectionView, action: string): boolean {
  if (view.platform !== 'linux' || action === 'stop') return false
  if (isHandoffInProgress(view) || isServiceChanging(view)) return true
  if (view.serviceErrorCode && blockingServiceErrors.has(view.serviceErrorCode)) return true
  if (action === 'start' && isHandoffFailed(view)) return false
  return view.serviceState === 'repair_required' || view.errorCode === 'daemon_version_mismatch' || !view.compatible
}
