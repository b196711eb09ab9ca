#pragma once

// The checks a resource folder passes before anything from it is offered to root.

#include <string>

#include "common/error.h"
#include "serviceinstall/resourcebundle/manifest.h"

namespace nbr::linuxadapter {

// The path exists, examined without following a final link, and is a regular file.
bool UsableFile(const std::string& path);

// Verifies `dir` as a service bundle of `version` (the program's own version when empty), then
// requires the manifest and every listed resource to be usable files.
common::Result<resourcebundle::Manifest> CheckBundle(const std::string& dir, const std::string& version);

// The installer must be a usable file, then `resourceDir` must pass the bundle check.
common::Result<resourcebundle::Manifest> CheckSourceBundle(const std::string& helperPath,
                                                           const std::string& resourceDir, const std::string& version);

}  // namespace nbr::linuxadapter
