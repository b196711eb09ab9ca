#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace nbr::common {

struct MediaType {
  std::string type;  // lower case, "type/subtype" for media types, a bare token for dispositions
  std::map<std::string, std::string> params;  // names in lower case
};

// Parses a Content-Type or Content-Disposition value: a token (a "type/subtype" pair when
// `needsSubtype`), then "; name=value" parameters with token or quoted-string values.
Result<MediaType> parseMediaType(std::string_view value, bool needsSubtype = true);

}  // namespace nbr::common
