#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "serviceinstall/linuxhelper/installer.h"

namespace nbr::installer {

// One request of the privileged installer: the exit status, or the failure whose kind decides it.
// `args` excludes the program name.
common::Result<int> runInstaller(const std::vector<std::string>& args);

// The control client's status query, as the readiness probe uses it.
linuxhelper::StatusClientFactory controlStatusClient();

}  // namespace nbr::installer
