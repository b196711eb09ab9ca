/*
 * Answers the page's update requests by driving the update manager and turning its outcomes into
 * result records. The constructor takes the manager and the previous update's result; if there is
 * no manager, updater_ stays null and the calls that need it refuse. Checks and downloads first
 * refresh the proxy preference from the daemon, so the network work follows the current setting.
 * Downloads and refused installs share the active_ flag, while status checks run without it.
 */
#include "frontend/control/update_bridge.h"

namespace nbr::frontend {
namespace {

constexpr const char* Unavailable = "update_unavailable";
constexpr const char* UnavailableText = "更新管理器不可用";
constexpr const char* InProgress = "application_update_in_progress";
constexpr const char* InProgressText = "更新任务正在进行，请勿重复操作";

// A result that only says why nothing was done.
template <typename R>
R refused(const char* code, const char* message) {
  R r;
  r.errorCode = code;
  r.message = message;
  return r;
}

}  // namespace

UpdateBridge::UpdateBridge(UpdateBridgeParts parts, common::ContextPtr life, std::string version)
    : parts_(std::move(parts)), life_(std::move(life)), version_(std::move(version)) {
  if (!parts_.updater) {
    resumeMessage_ = "更新管理器初始化失败：" + parts_.updater.error().text();
    return;
  }
  updater_ = *parts_.updater;
  // Read here once and not written again, so later status calls use lastResult_ without the lock.
  auto result = updater_->ConsumeResult();
  if (!result) {
    resumeMessage_ = "读取上次更新结果失败：" + result.error().text();
  } else {
    lastResult_ = *result;
  }
}

void UpdateBridge::setResumeMessage(std::string message) {
  // A status call may be copying the message at the same moment.
  std::lock_guard lock(mu_);
  resumeMessage_ = std::move(message);
}

bool UpdateBridge::acquire() {
  // Shutdown refuses as well, and the caller reports it with the same in-progress code.
  if (parts_.closing && parts_.closing()) return false;
  bool expected = false;
  // The exchange is atomic: of two simultaneous callers, one turns false into true and the other
  // gets false back.
  return active_.compare_exchange_strong(expected, true);
}

void UpdateBridge::applyProxyPreference(bool ok, bool useProxyEnvironment) {
  if (!updater_ || !ok) return;
  if (parts_.applyEnvironment) parts_.applyEnvironment(useProxyEnvironment);
  if (updater_->checker()) updater_->checker()->SetUseProxyEnvironment(useProxyEnvironment);
}

void UpdateBridge::syncProxyPreference(const common::ContextPtr& ctx) {
  if (!updater_ || !parts_.readProxyPreference) return;
  // An unreachable daemon leaves the last known preference in force.
  if (auto use = parts_.readProxyPreference(ctx)) applyProxyPreference(true, *use);
}

appupdate::Status UpdateBridge::GetApplicationUpdateStatus() {
  appupdate::Status s;
  if (!updater_) {
    s.currentVersion = version_;
    s.errorCode = Unavailable;
    s.message = UnavailableText;
    return s;
  }
  // One deadline covers both the preference query and the check: with the default 25 s, a query
  // taking 5 s leaves 20 s for the check.
  auto ctx = common::Context::withTimeout(life_, parts_.statusDeadline);
  syncProxyPreference(ctx);
  s = updater_->checker()->Check(ctx).status;
  if (lastResult_) {
    s.lastUpdateState = lastResult_->state;
    s.lastUpdateMessage = lastResult_->message;
  }
  std::string prefix;
  {
    // Held just for the copy, so neither the message building nor the observer runs under the
    // lock.
    std::lock_guard lock(mu_);
    prefix = resumeMessage_;
  }
  if (!prefix.empty()) s.message = prefix + "；" + s.message;
  if (parts_.statusObserver) parts_.statusObserver(s);
  return s;
}

DirectoryActionResult UpdateBridge::DownloadApplicationUpdate() {
  DirectoryActionResult r;
  if (!updater_) return refused<DirectoryActionResult>(Unavailable, UnavailableText);
  if (!acquire()) return refused<DirectoryActionResult>(InProgress, InProgressText);
  // Clears the flag on every way out, the failed download included; otherwise each later attempt
  // would be refused as in progress.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{active_};
  auto ctx = common::Context::withTimeout(life_, parts_.downloadDeadline);
  syncProxyPreference(ctx);
  // The progress callback gets its own copy of the function and needs no access to the bridge.
  auto emit = parts_.emit;
  appupdate::DownloadOutcome out = updater_->Download(ctx, [emit](const appupdate::DownloadProgress& p) {
    if (emit) emit(ApplicationUpdateProgressEvent, toJson(p));
  });
  if (!out.path) {
    r.errorCode = "update_download_failed";
    r.message = "下载或校验更新包失败：" + out.path.error().text();
    return r;
  }
  r.success = true;
  r.message = "更新包已下载并通过校验";
  r.path = *out.path;
  return r;
}

DirectoryActionResult UpdateBridge::OpenApplicationUpdateLocation() {
  DirectoryActionResult r;
  if (!updater_) return refused<DirectoryActionResult>(Unavailable, UnavailableText);
  appupdate::OpenOutcome o = updater_->OpenDownloadedLocation();
  // Passed on before the status is looked at, so a failed open still tells the page the path it
  // was given.
  r.path = o.path;
  if (!o.status) {
    r.errorCode = "update_location_open_failed";
    r.message = o.status.error().text();
    return r;
  }
  r.success = true;
  r.message = "已请求打开更新文件所在位置";
  return r;
}

ApplicationUpdateResult UpdateBridge::StartApplicationUpdate() {
  ApplicationUpdateResult r;
  if (!updater_) return refused<ApplicationUpdateResult>(Unavailable, UnavailableText);
  if (!acquire()) return refused<ApplicationUpdateResult>(InProgress, InProgressText);
  // The install is refused in any case, but the preference is still refreshed, under the flag so
  // that it can't overlap a download.
  syncProxyPreference(common::Context::withTimeout(life_, parts_.statusDeadline));
  active_.store(false);
  r.errorCode = "update_stage_failed";
  r.message = "下载或校验更新包失败：" + std::string(appupdate::NoAutomaticInstall);
  return r;
}

DirectoryActionResult UpdateBridge::OpenApplicationInstaller() {
  DirectoryActionResult r;
  r.errorCode = "application_installer_unsupported";
  r.message = "当前平台不需要固定应用安装路径";
  return r;
}

}  // namespace nbr::frontend
