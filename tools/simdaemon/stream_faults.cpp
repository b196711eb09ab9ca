/*
 * Parses stream faults from JSON and holds the current one for each of the two stream kinds.
 * Callers set a fault, and streams fetch it with take(), which uses up its one-shot parts; a mutex
 * guards both slots.
 */
#include "stream_faults.h"

#include <set>

#include "common/json.h"

namespace nbr::simdaemon {

using common::fail;
using common::readField;

common::Result<StreamFault> streamFaultFromJson(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return fail("stream fault must be an object");
  static const std::set<std::string> known = {"dropAfterLines", "endAfterLines", "silent",    "crlf",   "gap",
                                              "epochChange",    "overlongBytes", "blankLine", "badLine"};
  // Unknown keys are errors, so a misspelt switch does not pass silently as no fault.
  for (const auto& [key, member] : value.items())
    if (!known.contains(key)) return fail("unknown stream fault key \"" + key + "\"");
  StreamFault f;
  TRY(readField(value, "dropAfterLines", f.dropAfterLines));
  TRY(readField(value, "endAfterLines", f.endAfterLines));
  TRY(readField(value, "silent", f.silent));
  TRY(readField(value, "crlf", f.crlf));
  TRY(readField(value, "gap", f.gap));
  TRY(readField(value, "epochChange", f.epochChange));
  TRY(readField(value, "overlongBytes", f.overlongBytes));
  TRY(readField(value, "blankLine", f.blankLine));
  TRY(readField(value, "badLine", f.badLine));
  // Exactly 67108864 bytes still passes; one more is refused.
  if (f.overlongBytes > 64 * 1024 * 1024) return fail("overlongBytes must be at most 64 MiB");
  return f;
}

// Any name other than "logs" selects the connections slot.
void StreamFaults::set(const std::string& stream, StreamFault fault) {
  std::lock_guard lock(mu_);
  (stream == "logs" ? logs_ : connections_) = fault;
}

void StreamFaults::clear() {
  std::lock_guard lock(mu_);
  logs_ = {};
  connections_ = {};
}

StreamFault StreamFaults::take(const std::string& stream) {
  std::lock_guard lock(mu_);
  StreamFault& f = stream == "logs" ? logs_ : connections_;
  // Copied before the one-shot fields are reset, under one lock, so a single caller gets them; the
  // line limits, `silent` and `crlf` stay set.
  StreamFault out = f;
  f.gap = false;
  f.epochChange = false;
  f.overlongBytes = 0;
  f.blankLine = false;
  f.badLine = false;
  return out;
}

}  // namespace nbr::simdaemon
