#pragma once

// Starts a program from an argument vector with an explicit environment and does not wait for
// it: the caller only learns whether it started. The child is reaped in the background so it
// never lingers as a zombie.

#include <string>
#include <vector>

#include "common/error.h"

namespace nbr::common {

// argv[0] is an absolute path or a bare name looked up in the caller's PATH. The child's
// standard input is /dev/null; its output goes where the caller's goes.
Status startDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env);

}  // namespace nbr::common
