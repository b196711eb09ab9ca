#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace nbr::nbrctl {

// Runs one command; returns the exit status. Output goes to standard output, errors to standard
// error.
common::Result<int> runNbrctl(const std::vector<std::string>& args);

}  // namespace nbr::nbrctl
