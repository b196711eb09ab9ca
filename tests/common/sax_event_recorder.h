#pragma once

// A SAX handler that writes down every event with its exact value, for holding the JSON scanner
// to the library's parser (unit test and fuzz target).

#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_sax_scan.h"

namespace nbr::common::sax_recording {

// Bytes outside printable ASCII in hex, so a failure shows them.
inline std::string shownBytes(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02X>", c);
      out += hex;
    }
  }
  return out;
}

// Refuses the event numbered `refuseAt`. Strings and keys are taken by move, as the stream
// decoders take them.
class SaxEventRecorder : public JsonSaxTypes {
 public:
  explicit SaxEventRecorder(size_t refuseAt = std::numeric_limits<size_t>::max()) : refuseAt_(refuseAt) {}

  bool null() { return add("null"); }
  bool boolean(bool b) { return add(b ? "true" : "false"); }
  bool number_integer(number_integer_t n) { return add("integer " + std::to_string(n)); }
  bool number_unsigned(number_unsigned_t n) { return add("unsigned " + std::to_string(n)); }
  bool number_float(number_float_t f, const string_t& raw) {
    char bits[64];
    std::snprintf(bits, sizeof bits, "%a", f);
    return add("float " + std::string(bits) + " raw \"" + shownBytes(raw) + "\"");
  }
  bool string(string_t& s) {
    string_t taken = std::move(s);
    return add("string \"" + shownBytes(taken) + "\"");
  }
  bool binary(binary_t&) { return add("binary"); }
  bool start_object(std::size_t n) { return add("{ " + std::to_string(n)); }
  bool key(string_t& k) {
    string_t taken = std::move(k);
    return add("key \"" + shownBytes(taken) + "\"");
  }
  bool end_object() { return add("}"); }
  bool start_array(std::size_t n) { return add("[ " + std::to_string(n)); }
  bool end_array() { return add("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::vector<std::string> events;

 private:
  bool add(std::string event) {
    events.push_back(std::move(event));
    return events.size() - 1 != refuseAt_;
  }

  size_t refuseAt_;
};

struct SaxRun {
  bool ok;
  std::vector<std::string> events;

  bool operator==(const SaxRun&) const = default;
};

inline SaxRun runLibrarySax(std::string_view text, size_t refuseAt = std::numeric_limits<size_t>::max()) {
  SaxEventRecorder r(refuseAt);
  bool ok = Json::sax_parse(text, &r);
  return {ok, std::move(r.events)};
}

inline SaxRun runScanJson(std::string_view text, size_t refuseAt = std::numeric_limits<size_t>::max()) {
  SaxEventRecorder r(refuseAt);
  bool ok = scanJson(text, r);
  return {ok, std::move(r.events)};
}

}  // namespace nbr::common::sax_recording
