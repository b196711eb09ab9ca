#pragma once

// How the installer runs system programs: trusted absolute tools, systemctl by name, and the
// bounded text it quotes from their output.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace nbr::linuxhelper {

// The first candidate that is a regular file (not a link) owned by root and writable by neither
// group nor others; empty when none qualifies.
std::string FindTrustedCommand(const std::vector<std::string>& candidates);

// Combined output trimmed; the error's text when that is empty; at most 600 characters + "...".
std::string BoundedCommandDetail(std::string_view output, const common::Error* err);

// Runs `systemctl` with the arguments; failure: "systemctl <args>: <cause>".
using SystemctlRunner = std::function<common::Status(const common::ContextPtr&, const std::vector<std::string>&)>;
SystemctlRunner DefaultSystemctl();

}  // namespace nbr::linuxhelper
