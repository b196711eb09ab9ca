#pragma once

// Copies the installer and its bundle into a private folder before pkexec runs it, out of other
// users' reach. The user can still change the copies: the installer hashes what it installs or
// runs for longer against the manifest verified at its start, copying it into root's own folders.

#include <sys/types.h>

#include <array>
#include <string>
#include <string_view>

#include "common/error.h"
#include "privilegedstage/copy.h"

namespace nbr::linuxadapter {

using StagingEntry = privilegedstage::Entry;
// The installer, then the daemon's files, in copy order.
inline constexpr auto StagingEntries = [] {
  std::array<StagingEntry, privilegedstage::DaemonBundleEntries.size() + 1> all{};
  all[0] = {"nbr-service-installer", 0755};
  for (size_t i = 0; i < privilegedstage::DaemonBundleEntries.size(); ++i)
    all[i + 1] = privilegedstage::DaemonBundleEntries[i];
  return all;
}();

class Stager {
 public:
  virtual ~Stager() = default;
  // A new folder holding the staged copies of `resourceDir`'s entries.
  virtual common::Result<std::string> Stage(const std::string& resourceDir) = 0;
  // Removes a folder `Stage` returned, with everything in it.
  virtual void Remove(const std::string& stagedDir) = 0;
};

// Copies every entry present in the resource folder with privilegedstage::Copy into a fresh 0700
// folder under `tempRoot` (empty: privilegedstage::StagingRoot). The bundle check before it has
// decided which optional files a bundle must have.
class CopyStager : public Stager {
 public:
  explicit CopyStager(std::string tempRoot = {}) : tempRoot_(std::move(tempRoot)) {}
  common::Result<std::string> Stage(const std::string& resourceDir) override;
  void Remove(const std::string& stagedDir) override;

 private:
  std::string tempRoot_;
};

}  // namespace nbr::linuxadapter
