#pragma once

// The application update as the page sees it: the status check, the manual download with live
// progress events, opening the package's folder, and the two automatic-install operations this
// platform refuses. One download (or refused install) at a time for the whole process.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "appupdate/manager.h"
#include "appupdate/status.h"
#include "common/context.h"
#include "common/json.h"
#include "frontend/control/results.h"

namespace nbr::frontend {

inline constexpr const char* ApplicationUpdateProgressEvent = "nbr:application-update-progress";

struct ApplicationUpdateResult {
  bool success = false;
  std::string errorCode;  // omitted when empty
  std::string message;
  appupdate::Status status;

  static constexpr auto jsonFields() {
    using R = ApplicationUpdateResult;
    using common::jsonField;
    return common::fieldList(jsonField("success", &R::success),
                             jsonField("errorCode", &R::errorCode, common::Omit::Empty),
                             jsonField("message", &R::message), jsonField("status", &R::status));
  }
};
NBR_JSON_RECORD(ApplicationUpdateResult)

struct UpdateBridgeParts {
  // The manager, or why it could not be made.
  common::Result<std::shared_ptr<appupdate::Manager>> updater = common::fail("no updater");
  std::function<void(const std::string& event, const common::Json& payload)> emit;
  // The daemon's proxy preference; none when the daemon cannot be asked.
  std::function<std::optional<bool>(const common::ContextPtr&)> readProxyPreference;
  // True while the program shuts down.
  std::function<bool()> closing;
  // Sees every status (the desktop notice of a new version).
  std::function<void(const appupdate::Status&)> statusObserver;
  // Applies the preference to the environment child processes get.
  std::function<void(bool)> applyEnvironment;
  std::chrono::milliseconds statusDeadline{25'000};
  std::chrono::milliseconds downloadDeadline{7'200'000};
};

class UpdateBridge {
 public:
  // Consumes the previous update's result once; `life` ends every call when the program quits.
  UpdateBridge(UpdateBridgeParts parts, common::ContextPtr life, std::string version);

  appupdate::Status GetApplicationUpdateStatus();
  DirectoryActionResult DownloadApplicationUpdate();
  DirectoryActionResult OpenApplicationUpdateLocation();
  ApplicationUpdateResult StartApplicationUpdate();
  DirectoryActionResult OpenApplicationInstaller();

  // Takes the daemon's preference from a configuration answer (nothing when `ok` is false).
  void applyProxyPreference(bool ok, bool useProxyEnvironment);
  // A start-up problem put before every status message.
  void setResumeMessage(std::string message);

 private:
  void syncProxyPreference(const common::ContextPtr& ctx);
  // Takes the one-update-at-a-time flag; false when closing or taken.
  bool acquire();

  UpdateBridgeParts parts_;
  common::ContextPtr life_;
  std::string version_;
  std::shared_ptr<appupdate::Manager> updater_;
  std::optional<appupdate::UpdateResult> lastResult_;
  std::mutex mu_;
  std::string resumeMessage_;
  std::atomic<bool> active_{false};
};

}  // namespace nbr::frontend
