/*
 * Converts between the simulation's records and JSON: faults are read strictly from a request,
 * journal entries are written out. Reading a fault first refuses unknown keys, then fills a Fault
 * field by field, and checks ranges last, so defaults pass through the same checks as given
 * values. The first problem found is returned as the error.
 */
#include "admin_codec.h"

#include <set>

#include "common/json.h"

namespace nbr::simdaemon {

using common::fail;
using common::readField;
using common::Result;

Result<Fault> faultFromJson(const Json& value) {
  if (!value.is_object()) return fail("fault must be an object");
  // Must name each key read below: a field added there but not here would be refused as unknown. A
  // misspelt key therefore fails instead of leaving a fault that does nothing expected.
  static const std::set<std::string> known = {
      "route", "transport", "delayMs", "hang",       "status", "errorEnvelope", "contentType", "contentDisposition",
      "body",  "padTo",     "cutBody", "dropAnswer", "times"};
  for (const auto& [key, member] : value.items())
    if (!known.contains(key)) return fail("unknown fault key \"" + key + "\"");
  Fault f;
  TRY(readField(value, "route", f.route));
  TRY(readField(value, "transport", f.transport));
  TRY(readField(value, "delayMs", f.delayMs));
  TRY(readField(value, "hang", f.hang));
  TRY(readField(value, "status", f.status));
  TRY(readField(value, "contentType", f.contentType));
  TRY(readField(value, "contentDisposition", f.contentDisposition));
  TRY(readField(value, "body", f.body));
  TRY(readField(value, "padTo", f.padTo));
  TRY(readField(value, "cutBody", f.cutBody));
  TRY(readField(value, "dropAnswer", f.dropAnswer));
  TRY(readField(value, "times", f.times));
  // Kept as raw JSON of any shape; null counts as absent.
  if (auto it = value.find("errorEnvelope"); it != value.end() && !it->is_null()) f.errorEnvelope = *it;
  if (f.transport != "*" && f.transport != "unix" && f.transport != "tcp")
    return fail("fault transport must be \"unix\", \"tcp\" or \"*\"");
  if (f.route.empty()) return fail("fault route must not be empty");
  if (f.delayMs < 0) return fail("fault delayMs must not be negative");
  // An unset status skips the range check, so a fault need not choose one.
  if (f.status && (*f.status < 100 || *f.status > 999)) return fail("fault status must be within 100..999");
  if (f.times < -1) return fail("fault times must be -1 or more");
  // Bounded so that a typo cannot make the simulation allocate without limit.
  if (f.padTo > 256 * 1024 * 1024) return fail("fault padTo must be at most 256 MiB");
  return f;
}

Json journalEntryToJson(const JournalEntry& e) {
  // Name and value pairs in an array keep the order and repeated names, which an object would
  // lose. Starting from an array makes an entry without headers give [] and not null.
  Json headers = Json::array();
  for (const auto& [name, value] : e.headers) headers.push_back(Json::array({name, value}));
  return Json{{"transport", e.transport},      {"method", e.method}, {"target", e.target},
              {"headers", std::move(headers)}, {"body", e.body},     {"status", e.status}};
}

}  // namespace nbr::simdaemon
