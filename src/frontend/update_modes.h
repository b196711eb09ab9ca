#pragma once

// The update modes the program may start in, decided before anything else runs: the update
// helper (refused on this platform), the first start of a freshly updated version (its
// executable is checked), and the recovery check of an interrupted update.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appupdate/helper.h"
#include "appupdate/manager.h"

namespace nbr::frontend {

struct UpdateStart {
  // Set when the process ends here with this status.
  std::optional<int> exitStatus;
  // Handed to the control service; an empty health marker means no resume.
  appupdate::Resume resume;
};

struct UpdateStartSeams {
  std::function<void(const std::string&)> log;
  // The manager of the recovery check.
  std::function<common::Result<std::shared_ptr<appupdate::Manager>>()> newManager;
  // The running program (the real one when empty).
  std::string executable;
};

// Under automation only (end-to-end tests): NBR_E2E_UPDATE_MANIFEST, NBR_E2E_UPDATE_CA and
// NBR_E2E_UPDATE_ADDRESS point the updater at a local server and its test authority.
void useTestUpdateServer(appupdate::Manager& manager);

UpdateStart runUpdateStartModes(const std::vector<std::string>& args, std::string_view version,
                                const UpdateStartSeams& seams);

}  // namespace nbr::frontend
