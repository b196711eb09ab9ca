#pragma once

#include <string>
#include <vector>

#include "appupdate/helper.h"
#include "common/error.h"

namespace nbr::frontend {

// The program in its normal mode: builds the shell, the main window and the services and runs
// until the user quits. `args` excludes the program path; `resume` is the first start of an
// updated version, when it has a health marker. Returns the exit status.
common::Result<int> runFrontend(const std::vector<std::string>& args, const appupdate::Resume& resume = {});

}  // namespace nbr::frontend
