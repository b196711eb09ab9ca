#pragma once

// The fixed external pages the program opens: the about page's links and the maker's site, the
// only place a support page may point to.

#include <optional>
#include <string>
#include <string_view>

namespace nbr::frontend {

inline constexpr std::string_view kMakerSiteRoot = "https://www.harrowfen.com/";

std::optional<std::string> aboutLinkAddress(std::string_view key);

}  // namespace nbr::frontend
