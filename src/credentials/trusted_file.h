#pragma once

// Reading files whose content we trust: the descriptor and the token. The path is examined
// without following links, the opened file must be the examined one, and nothing may change
// while it is read. Owner and permission bits are not examined.

#include <sys/stat.h>

#include <functional>
#include <string>

#include "common/error.h"

namespace nbr::credentials {

struct PrivatePath {
  std::string cleanPath;
  struct stat file {};    // the file itself, not following links
  struct stat parent {};  // its folder, not following links
};

common::Result<PrivatePath> inspectPrivatePath(const std::string& path);

// Opens a file for reading and returns its descriptor; replaceable so tests can swap the file
// between inspection and opening.
using OpenFile = std::function<common::Result<int>(const std::string& path)>;
common::Result<int> openReadOnly(const std::string& path);

common::Result<std::string> readPrivateFileWith(const std::string& path, long long limit, const OpenFile& open);

}  // namespace nbr::credentials
