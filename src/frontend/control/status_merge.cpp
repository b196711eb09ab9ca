/*
 * Builds and edits the ConnectionView that reports the daemon and its background service.
 * repairRequiredView makes one from nothing; the other functions each layer one source of
 * knowledge onto a view passed in. Order matters: markVersionMismatch has to run before
 * mergeServiceStatusForPlatform, which recognises the mismatch by its state and error code and
 * keeps it. applyHandoff overwrites the service state and messages the merge writes, so it only
 * shows when it comes after.
 */
#include "frontend/control/status_merge.h"

#include <fmt/format.h>

#include "appupdate/version.h"
#include "common/error_codes.h"
#include "common/service_states.h"

namespace nbr::frontend {

ConnectionView repairRequiredView() {
  ConnectionView view;
  view.ServiceState = svcstate::RepairRequired;
  view.Connection = "offline";
  view.Transport = "none";
  view.Engine = "unknown";
  view.ErrorCode = errc::PlatformPathsUnavailable;
  view.Message = "无法定位控制服务目录";
  return view;
}

void markVersionMismatch(ConnectionView& view, const std::string& ownVersion) {
  // A view that isn't online carries no daemon version worth comparing, so it stays as it is.
  if (view.Connection != "online" || view.DaemonVersion == ownVersion) return;
  view.Compatible = false;
  view.ServiceState = svcstate::RepairRequired;
  view.ErrorCode = errc::DaemonVersionMismatch;
  view.Message = fmt::format("后端版本 {} 与前端版本 {} 不一致，需要完成服务交接", view.DaemonVersion, ownVersion);
}

void markTransientFailure(ConnectionView& view, const std::string& startError) {
  // A reachable daemon makes the failed start irrelevant. Otherwise only the code and message
  // change; ServiceState is left for the merge to settle.
  if (view.Connection == "online") return;
  view.ErrorCode = errc::TransientDaemonUnavailable;
  view.Message = "临时后端进程未能启动：" + startError;
}

namespace {

bool isOneOf(const std::string& s, std::initializer_list<const char*> values) {
  for (const char* v : values) {
    if (s == v) return true;
  }
  return false;
}

bool needsUpgrade(const serviceinstall::Snapshot& s) {
  // With either version unknown there is nothing to compare, so no upgrade is offered.
  if (s.InstalledVersion.empty() || s.AvailableVersion.empty()) return false;
  auto order = appupdate::compareVersions(s.InstalledVersion, s.AvailableVersion);
  // Versions that can't be ordered count as needing an upgrade. Installed 1.2.0 against available
  // 1.3.0 compares below zero and gives true; equal versions give 0 and false.
  return !order || *order < 0;
}

}  // namespace

ConnectionView mergeServiceStatusForPlatform(const std::string& platform, ConnectionView view,
                                             const serviceinstall::Snapshot& s) {
  // Elsewhere the view goes back untouched, service fields included.
  if (platform != "linux") return view;
  view.ServiceManager = s.Manager;
  view.ServiceAvailableVersion = s.AvailableVersion;
  view.ServiceInstalledVersion = s.InstalledVersion;
  view.ServiceCanInstall = s.CanInstall;
  view.ServiceCanUninstall = s.CanUninstall;
  view.ServiceCanInstallTerminal = s.CanInstallTerminal;
  view.ServiceCanUninstallTerminal = s.CanUninstallTerminal;
  view.ServiceRequiresApproval = s.RequiresApproval;
  view.ServiceStartupDelaySeconds = s.StartupDelaySeconds;
  view.ServiceInstalledLocation = s.InstalledLocation;
  view.ServiceRecommendedLocation = s.RecommendedLocation;
  view.ServiceLocationReasonCode = s.LocationReasonCode;
  view.ServiceLocationReason = s.RecommendationReason;
  view.ServiceCanChangeLocation = s.CanChangeLocation;
  view.ServiceErrorCode = s.ErrorCode;
  view.ServiceMessage = s.Message;
  // Any one sign is enough, so an installation whose version can't be read still counts as
  // installed.
  view.ServiceInstalled = !s.InstalledVersion.empty() || s.CanUninstall ||
                          isOneOf(s.State, {svcstate::InstalledOffline, svcstate::RequiresApproval, "restarting"});
  view.ServiceNeedsUpgrade = needsUpgrade(s);

  // The service's own answer wins while it is being changed or needs repair; a reachable
  // daemon wins otherwise; an unreachable one is refined by what the service manager knows.
  if (serviceinstall::isActionState(s.State)) {
    view.ServiceState = s.State;
  } else if (s.State == svcstate::RepairRequired) {
    view.ServiceState = svcstate::RepairRequired;
    // An empty message or code in the snapshot must not wipe out what the view already says.
    if (!s.Message.empty()) view.Message = s.Message;
    if (!s.ErrorCode.empty()) view.ErrorCode = s.ErrorCode;
  } else if (view.ServiceState == svcstate::RepairRequired && view.ErrorCode == errc::DaemonVersionMismatch) {
    // Keeps the mismatch.
  } else if (view.Connection == "online") {
    // Comes before the snapshot's remaining states: a daemon that answers shows as online even
    // when the service is not installed.
    view.ServiceState = "online";
  } else if (s.State == svcstate::NotInstalled) {
    view.ServiceState = svcstate::NotInstalled;
  } else if (s.State == svcstate::InstalledOffline) {
    // Only corrects a view that claims there is no installation; any other state it holds is kept.
    if (view.ServiceState == svcstate::NotInstalled) view.ServiceState = svcstate::InstalledOffline;
  } else if (s.State == svcstate::RequiresApproval) {
    view.ServiceState = svcstate::RequiresApproval;
    if (!s.Message.empty()) view.Message = s.Message;
  }
  return view;
}

std::string handoffPhaseMessage(const std::string& phase) {
  if (phase == "staging") return "正在启动当前版本临时后端";
  if (phase == "committing") return "正在提交后台服务升级";
  if (phase == "stopping_old_daemon") return "正在安全停止旧版本后端";
  if (phase == "waiting_for_service") return "已请求系统后台服务启动，正在等待当前版本上线";
  if (phase == "waiting_for_readiness") return "后台服务已启动，正在确认版本握手";
  if (phase == "starting_installed_service") return "正在无密码启动已安装的系统后台服务";
  // Also the answer for an empty or unknown phase.
  return "正在检查并交接当前版本后端";
}

void applyHandoff(ConnectionView& view, const HandoffView& h) {
  // Id 0 stands for no operation, and the view's operation fields then keep their values.
  if (h.operation.id != 0) {
    view.ServiceOperation = "backend_handoff";
    view.ServiceOperationID = "handoff-" + std::to_string(h.operation.id);
    view.ServiceOperationPhase = h.operation.phase;
    view.ServiceOperationCancelable = h.operation.cancelable;
    view.ServiceOperationMessage = h.message;
    // The handoff's own message wins; the phase text only fills the gap while it runs.
    if (h.running && h.message.empty()) view.ServiceOperationMessage = handoffPhaseMessage(h.operation.phase);
  }
  if (h.running) {
    view.ServiceState = "upgrading";
    // Must follow the block above: for a running "committing" phase without a message, this copies
    // the phase text set there.
    view.ServiceMessage = view.ServiceOperationMessage;
  }
  if (!h.message.empty()) {
    view.ErrorCode = view.ServiceErrorCode = errc::BackendHandoffIncomplete;
    view.Message = view.ServiceMessage = h.message;
  }
}

}  // namespace nbr::frontend
