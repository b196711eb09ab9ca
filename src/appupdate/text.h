#pragma once

// Small text helpers shared by the manifest and version readers.

#include <string>
#include <string_view>

namespace nbr::appupdate {

// Without surrounding ASCII white space.
std::string_view trimSpace(std::string_view s);
std::string asciiLower(std::string_view s);

}  // namespace nbr::appupdate
