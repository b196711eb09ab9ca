#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace nbr::frontend {

// The program in its normal mode: builds the shell, the main window and the services and runs
// until the user quits. `args` excludes the program path. Returns the exit status.
common::Result<int> runFrontend(const std::vector<std::string>& args);

}  // namespace nbr::frontend
