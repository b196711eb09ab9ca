#pragma once

// The update manager of one process: the manifest check, the manual download into the user's
// download folder, the folder of the last download, the recovery check of an interrupted update
// and the result file of a failed one.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "appupdate/checker.h"
#include "appupdate/download.h"
#include "appupdate/helper.h"

namespace nbr::appupdate {

struct DownloadOutcome {
  Status status;  // of the check made before downloading; empty when it did not run
  common::Result<std::string> path;
};

struct OpenOutcome {
  std::string path;
  common::Status status;
};

class Manager {
 public:
  Manager(std::shared_ptr<Checker> checker, std::string executable, std::string dataDir, std::string downloadDir);

  // A fresh check, then the package download; the saved path is remembered for
  // OpenDownloadedLocation.
  DownloadOutcome Download(const common::ContextPtr& ctx, const ProgressFn& progress);
  OpenOutcome OpenDownloadedLocation();

  // On this platform never launches anything; a pending journal is reported as an error and
  // leaves a failed result for the next start.
  common::Result<bool> LaunchRecovery();

  std::string ResultPath() const;
  common::Result<std::optional<UpdateResult>> ConsumeResult();

  std::string updatesDir() const;
  const std::shared_ptr<Checker>& checker() const { return checker_; }
  const std::string& downloadDir() const { return downloadDir_; }

  // Tests shrink the timings and point the opener at a stand-in.
  DownloadTuning tuning;
  std::string opener = "xdg-open";
  std::chrono::milliseconds openerWait{1500};

 private:
  std::shared_ptr<Checker> checker_;
  std::string executable_;
  std::string dataDir_;
  std::string downloadDir_;
  std::shared_mutex downloadMu_;
  std::string lastDownloadedPath_;
};

// The manager for this program: the running executable, the user configuration directory, the
// user's download folder; cleans the leftovers of another platform's updater first.
common::Result<std::shared_ptr<Manager>> NewManager(std::string_view currentVersion);

// Removes helper copies and empty staging folders from `updatesDir` unless a journal is there.
void cleanUpdatesDir(const std::string& updatesDir);

}  // namespace nbr::appupdate
