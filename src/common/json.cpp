/*
 * Decodes JSON text into a Json document, counting open containers on the way so that a text
 * nested too deep is refused in mid-parse. Both public decoders share decode and differ in whether
 * other text may follow the value. Parse failures come back as errors starting with "json: ", and
 * encoding is a single dump call.
 */
#include "common/json.h"

#include <string>

namespace nbr::common {

namespace {

// Builds the document like the library's own parser, but stops at the first container that
// would nest deeper than kMaxJsonDepth.
class DepthLimitedSax : public JsonSaxTypes {
 public:
  explicit DepthLimitedSax(Json& out) : dom_(out, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool b) { return dom_.boolean(b); }
  bool number_integer(number_integer_t n) { return dom_.number_integer(n); }
  bool number_unsigned(number_unsigned_t n) { return dom_.number_unsigned(n); }
  bool number_float(number_float_t f, const string_t& raw) { return dom_.number_float(f, raw); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  // enter runs first, so a refused container never reaches dom_.
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = std::string("json: ") + e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Returning false makes the library stop parsing. With the limit at 64, the 64th nested
  // container passes and the 65th fails; the end handlers lower the count again, so siblings do
  // not add up.
  bool enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    error_ = "json: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  size_t depth_ = 0;
  std::string error_;
};

Result<Json> decode(std::string_view data, bool whole) {
  Json value;
  DepthLimitedSax sax(value);
  bool ok = false;
  try {
    // With `whole` false the parser stops after the first value and does not check what follows
    // it.
    ok = Json::sax_parse(data.begin(), data.end(), &sax, nlohmann::detail::input_format_t::json, whole);
  } catch (const Json::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  if (!ok) return fail(sax.error().empty() ? std::string("json: invalid") : sax.error());
  return value;
}

}  // namespace

Result<Json> decodeFirstValue(std::string_view data, size_t limit) {
  if (data.size() > limit) data = data.substr(0, limit);
  return decode(data, false);
}

Result<Json> decodeValue(std::string_view data) { return decode(data, true); }

// No indentation, non-ASCII text kept as it is, and invalid UTF-8 replaced, where the library's
// default handler would throw.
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
