#include "common/json.h"

#include <sstream>

namespace nbr::common {

Result<Json> decodeFirstValue(std::string_view data, size_t limit) {
  if (data.size() > limit) data = data.substr(0, limit);
  // Reading from a stream parses one value and leaves whatever follows it unread.
  std::istringstream in{std::string(data)};
  Json value;
  try {
    in >> value;
  } catch (const Json::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  return value;
}

std::string encode(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace json_detail {
Error typeError(std::string_view key, std::string_view expected) {
  std::string text = "json: ";
  if (!key.empty()) text += "field \"" + std::string(key) + "\": ";
  text += "expected " + std::string(expected);
  return Error::make(std::move(text));
}
}  // namespace json_detail

}  // namespace nbr::common
