#pragma once

// Small text helpers shared by the manifest and version readers.

#include <string>
#include <string_view>

#include "common/text.h"

namespace nbr::appupdate {

using common::trimSpace;
std::string asciiLower(std::string_view s);

}  // namespace nbr::appupdate
