#pragma once

// Copies the installer and its bundle into a private folder before pkexec runs it, so root never
// runs a file the user could still change in place.

#include <sys/types.h>

#include <array>
#include <string>
#include <string_view>

#include "common/error.h"
#include "privilegedstage/copy.h"

namespace nbr::linuxadapter {

using StagingEntry = privilegedstage::Entry;
// In copy order.
inline constexpr std::array<StagingEntry, 7> StagingEntries = {{
    {"nbr-service-installer", 0755},
    {"nimbarra.cli", 0755},
    {"nimbarra.caddy", 0755},
    {"NBR_rules.ini", 0644},
    {"iframe_api", 0644},
    {"iframe_api.js", 0644},
    {"nbr-service-manifest.json", 0644},
}};

class Stager {
 public:
  virtual ~Stager() = default;
  // A new folder holding the staged copies of `resourceDir`'s entries.
  virtual common::Result<std::string> Stage(const std::string& resourceDir) = 0;
  // Removes a folder `Stage` returned, with everything in it.
  virtual void Remove(const std::string& stagedDir) = 0;
};

// Copies every entry present in the resource folder with privilegedstage::Copy into a fresh 0700
// folder under `tempRoot` (empty: the system's temporary folder). The bundle check before it has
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
