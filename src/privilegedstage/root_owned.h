#pragma once

// Whether root may run files straight from a folder: nobody but root can change the folder, any
// folder above it, or the files themselves.

#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace nbr::privilegedstage {

// Every folder from / down to `path` (following links) is owned by root and not writable by
// group or others.
common::Status CheckRootOwnedPath(const std::string& path);

// `dir` resolved without links passes CheckRootOwnedPath, and each named file in it is a regular
// file (not a link) owned by root and not writable by group or others. Returns the resolved folder:
// only that path is root's alone, a link on the way to `dir` may be repointed after the check.
common::Result<std::string> CheckRootOwnedFiles(const std::string& dir, std::span<const std::string_view> names);

}  // namespace nbr::privilegedstage
