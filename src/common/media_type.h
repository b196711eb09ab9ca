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
// `needsSubtype`), then "; name=value" parameters with token or quoted-string values. An extended
// parameter "name*=charset'language'percent-encoded" (UTF-8 or ISO-8859-1) is decoded to UTF-8 and
// stored as "name", over a plain "name"; one that does not decode is dropped and the plain one
// stands.
Result<MediaType> parseMediaType(std::string_view value, bool needsSubtype = true);

}  // namespace nbr::common
