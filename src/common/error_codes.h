#pragma once

// The error codes the program puts in its results (`errorCode`): stable snake-case identifiers the
// page's logic branches on, beside a `message` for the user. Each says when to use it. Codes the
// daemon sends are passed on as the daemon sent them and are listed only where the program acts
// on them.

namespace nbr::errc {

// --- finding and reaching the daemon ---------------------------------------------------------

// No folder for the control descriptor and token could be determined (neither HOME nor
// XDG_CONFIG_HOME): every daemon method answers this at once, without any I/O.
inline constexpr const char* PlatformPathsUnavailable = "platform_paths_unavailable";
// The transport policy is none of "auto", "ipc" and "tcp".
inline constexpr const char* InvalidTransportPolicy = "invalid_transport_policy";
// The descriptor or the token could not be read for another reason than their absence.
inline constexpr const char* CredentialInvalid = "credential_invalid";
// One of descriptor and token is missing, or their state could not be told.
inline constexpr const char* CredentialMissing = "credential_missing";
// The token exists but the descriptor does not: installed, no daemon online.
inline constexpr const char* DescriptorUnavailable = "descriptor_unavailable";
// Neither descriptor nor token exists: nothing installed.
inline constexpr const char* ServiceNotInstalled = "service_not_installed";
// The descriptor offers no transport the policy allows.
inline constexpr const char* TransportUnavailable = "transport_unavailable";
// The daemon refused the token.
inline constexpr const char* AuthenticationFailed = "authentication_failed";
// The handshake ran out of time (the request's own limit or the caller's deadline).
inline constexpr const char* ControlTimeout = "control_timeout";
// The handshake failed in any other way, a cancellation included.
inline constexpr const char* ControlUnreachable = "control_unreachable";
// The daemon speaks another major API version.
inline constexpr const char* APIVersionIncompatible = "api_version_incompatible";
// An online daemon's version differs from the program's: a handoff must finish first.
inline constexpr const char* DaemonVersionMismatch = "daemon_version_mismatch";
// The session-only daemon could not be started; the message carries the launcher's error.
inline constexpr const char* TransientDaemonUnavailable = "transient_daemon_unavailable";

// --- requests refused before they are sent -----------------------------------------------------

// An engine action other than "start", "stop" and "reload".
inline constexpr const char* EngineActionInvalid = "engine_action_invalid";
// A certificate action other than "install", "remove" and "reset".
inline constexpr const char* CertificateActionInvalid = "certificate_action_invalid";
// A user-file slot the daemon does not have.
inline constexpr const char* UserFileInvalid = "user_file_invalid";
// The page's idempotency key holds a control character or is longer than 256 bytes.
inline constexpr const char* IdempotencyKeyInvalid = "idempotency_key_invalid";

// --- the daemon's refusals the program acts on -------------------------------------------------

// A settings write based on a stale revision; the result carries the current document.
inline constexpr const char* ConfigRevisionConflict = "config_revision_conflict";
// A user-file write whose expected SHA-256 no longer matches the file.
inline constexpr const char* UserFileConflict = "user_file_conflict";
// The network service failed to start in the trial before a real start; the page reports it.
inline constexpr const char* TrialPreflightFailed = "trial_preflight_failed";

// --- the program's own lifecycle ---------------------------------------------------------------

// Another lifecycle action (engine action, service maintenance, stop-and-quit) is running, or the
// program is quitting: the call is refused, never queued.
inline constexpr const char* ApplicationActionInProgress = "application_action_in_progress";
// The backend handoff is running: starting or reloading the network service waits for it.
inline constexpr const char* BackendHandoffInProgress = "backend_handoff_in_progress";
// A failed handoff was started again because the user started the network service.
inline constexpr const char* BackendHandoffRetryStarted = "backend_handoff_retry_started";
// The last handoff ended with a message the status shows.
inline constexpr const char* BackendHandoffIncomplete = "backend_handoff_incomplete";
// The service is being installed, upgraded, restarted or uninstalled: no start or reload now.
inline constexpr const char* ServiceActionInProgress = "service_action_in_progress";
// The installed service needs repair before the network service can start.
inline constexpr const char* LinuxServiceRepairRequired = "linux_service_repair_required";
// An online daemon of the program's version reports itself incompatible.
inline constexpr const char* DaemonIncompatible = "daemon_incompatible";
// The network service reports the "failed" state (used for the desktop notification).
inline constexpr const char* EngineFailed = "engine_failed";

// --- streams -----------------------------------------------------------------------------------

// A log stream attempt ended; the bridge resumes from its last cursor.
inline constexpr const char* LogStreamDisconnected = "log_stream_disconnected";
// The connection stream ended, failed or fell silent; the bridge starts again from a snapshot.
inline constexpr const char* ConnectionStreamDisconnected = "connection_stream_disconnected";
// The connection snapshot request failed; the bridge retries.
inline constexpr const char* ConnectionSnapshotUnavailable = "connection_snapshot_unavailable";
// The program is quitting: the log bridge is closed and starts nothing.
inline constexpr const char* LogStreamClosed = "log_stream_closed";
// The program is quitting: the connection bridge is closed and starts nothing.
inline constexpr const char* ConnectionStreamClosed = "connection_stream_closed";

// --- the background service's installation (Linux) -------------------------------------------
// The composed codes "service_<action>_timeout", "_cancelled", "_readiness_failed",
// "_rollback_failed" and "_failed" (action install, uninstall or restart) are built where the
// installer's failures are mapped.

// There is no service adapter for this platform.
inline constexpr const char* ServiceManagerUnsupported = "service_manager_unsupported";
// A location mode other than "auto" on an adapter without location choices.
inline constexpr const char* ServiceInstallLocationUnsupported = "service_install_location_unsupported";
// The adapter offers no terminal commands.
inline constexpr const char* ServiceTerminalCommandUnsupported = "service_terminal_command_unsupported";
// The adapter cannot delay the service's start.
inline constexpr const char* ServiceStartupDelayUnsupported = "service_startup_delay_unsupported";
// The unit file exists but names no executable the program can read.
inline constexpr const char* ServiceUnitInvalid = "service_unit_invalid";
// The unit runs the daemon from a legacy folder outside the managed version folders.
inline constexpr const char* ServiceInstallPathUpgradeRequired = "service_install_path_upgrade_required";
// The unit is an older definition that does not start the network service.
inline constexpr const char* ServiceAutostartUpgradeRequired = "service_autostart_upgrade_required";
// The installed version folder fails the bundle check.
inline constexpr const char* ServiceInstallIntegrityFailed = "service_install_integrity_failed";
// The program's own resource bundle fails the bundle check.
inline constexpr const char* ServiceResourceIntegrityFailed = "service_resource_integrity_failed";
// The program's build has no installer, daemon or manifest beside it.
inline constexpr const char* ServiceResourceMissing = "service_resource_missing";
// The installer to uninstall with is not a usable file.
inline constexpr const char* ServiceResourceUntrusted = "service_resource_untrusted";
// No graphical polkit authorisation (no pkexec, or pkexec refused): only the terminal is left.
inline constexpr const char* ServiceAuthorizationUnavailable = "service_authorization_unavailable";
// The location mode is none of "auto", "usr-local" and "var-lib" (also the installer's exit 22).
inline constexpr const char* ServiceInstallLocationInvalid = "service_install_location_invalid";
// Installer exits 23 to 28: the chosen location is unusable, or a migration failed.
inline constexpr const char* ServiceInstallLocationUnavailable = "service_install_location_unavailable";
inline constexpr const char* ServiceInstallLocationContextFailed = "service_install_location_context_failed";
inline constexpr const char* ServiceInstallLocationExecFailed = "service_install_location_exec_failed";
inline constexpr const char* ServiceInstallLocationFallbackExhausted = "service_install_location_fallback_exhausted";
inline constexpr const char* ServiceInstallLocationMigrationFailed = "service_install_location_migration_failed";
inline constexpr const char* ServiceInstallLocationRollbackFailed = "service_install_location_rollback_failed";
// A terminal command was asked for while the resources are not the managed system-wide ones.
inline constexpr const char* ServiceTerminalCommandUnavailable = "service_terminal_command_unavailable";
// A terminal command for an action other than "install" and "uninstall".
inline constexpr const char* ServiceTerminalActionInvalid = "service_terminal_action_invalid";
// The platform has no approval settings to open (Linux asks polkit per action).
inline constexpr const char* ApprovalSettingsUnavailable = "approval_settings_unavailable";

// --- local actions -----------------------------------------------------------------------------

// The user configuration folder could not be opened in the file manager.
inline constexpr const char* UserConfigDirectoryOpenFailed = "user_config_directory_open_failed";
// The update manifest could not be fetched or parsed.
inline constexpr const char* UpdateManifestUnavailable = "update_manifest_unavailable";
// The manifest's version could not be compared with the program's.
inline constexpr const char* UpdateVersionInvalid = "update_version_invalid";

}  // namespace nbr::errc
