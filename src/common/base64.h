#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace nbr::common {

// Unpadded URL-safe Base64 (RFC 4648 section 5, no "="): strict, any other character fails.
Result<std::string> decodeBase64RawURL(std::string_view text);
std::string encodeBase64RawURL(std::string_view bytes);

}  // namespace nbr::common
