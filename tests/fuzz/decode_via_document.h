#pragma once

// The document decoder the stream line decoders replaced: the whole line parsed, then read as a
// record. The line fuzz targets hold the line decoders to it.

#include <string_view>

#include "common/json.h"

template <typename Record>
bool decodeViaDocument(std::string_view line, Record& out) {
  auto json = nbr::common::decodeValue(line);
  if (!json) return false;
  try {
    return nbr::common::decodeRecord(*json, out).has_value();
  } catch (const nbr::common::Json::exception&) {
    return false;
  }
}
