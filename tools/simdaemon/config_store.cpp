/*
 * Holds the settings and their revision in memory and, once persistIn() has named a path, writes
 * the document there after each change. The defaults double as the schema: conform() walks a
 * candidate alongside them and returns a cleaned copy or the first mismatch. store() neither
 * checks its argument nor compares revisions, so callers must conform the settings and settle
 * conflicts first.
 */
#include "config_store.h"

#include <set>

#include "common/files.h"
#include "default_settings_data.h"

namespace nbr::simdaemon {

using Json = nlohmann::ordered_json;
using common::fail;
using common::Result;

namespace {

// Records that a document may leave out; every other key must be present.
const std::set<std::string>& optionalKeys() {
  static const std::set<std::string> keys = {"settings.dns.upstream", "settings.dns.upstream.policy",
                                             "settings.dns.upstream.cache"};
  return keys;
}

// Recurses over the shape, not the value, so unknown keys are never copied and members come out in
// the order of the defaults. path grows with each level and yields messages such as
// "settings.dns.upstream: want an object".
Result<Json> conformValue(const Json& value, const Json& shape, const std::string& path) {
  auto wrong = [&](const char* want) { return fail(path + ": want " + want); };
  if (shape.is_object()) {
    if (!value.is_object()) return wrong("an object");
    Json out = Json::object();
    for (const auto& [key, member] : shape.items()) {
      std::string memberPath = path + "." + key;
      auto it = value.find(key);
      // An optional record may be absent or null, and is left out of the result either way. A null
      // under another key goes on to be checked against its shape.
      if (it == value.end() || (it->is_null() && optionalKeys().contains(memberPath))) {
        if (optionalKeys().contains(memberPath)) continue;
        return fail(memberPath + ": missing");
      }
      out[key] = TRY(conformValue(*it, member, memberPath));
    }
    return out;
  }
  if (shape.is_array() || shape.is_null()) {
    // Lists that were never filled travel as null.
    if (value.is_null()) return value;
    if (!value.is_array()) return wrong("a list");
    // The first element of a default list is the pattern for every element. An empty or null
    // default offers no pattern, so its elements pass unchecked.
    if (shape.is_array() && !shape.empty()) {
      Json out = Json::array();
      for (size_t i = 0; i < value.size(); ++i)
        out.push_back(TRY(conformValue(value[i], shape[0], path + "[" + std::to_string(i) + "]")));
      return out;
    }
    return value;
  }
  if (shape.is_string()) return value.is_string() ? Result<Json>(value) : wrong("a string");
  if (shape.is_boolean()) return value.is_boolean() ? Result<Json>(value) : wrong("a boolean");
  // A float default also takes an integer such as 5, while an integer default refuses 5.0.
  if (shape.is_number_float()) return value.is_number() ? Result<Json>(value) : wrong("a number");
  if (shape.is_number()) return value.is_number_integer() ? Result<Json>(value) : wrong("an integer");
  return value;
}

}  // namespace

const Json& ConfigStore::defaults() {
  static const Json parsed = Json::parse(kDefaultSettingsJson);
  return parsed;
}

Result<Json> ConfigStore::conform(const Json& settings) { return conformValue(settings, defaults(), "settings"); }

ConfigStore::ConfigStore() : settings_(defaults()) {}

Json ConfigStore::document() const {
  return Json{{"schemaVersion", kSchemaVersion}, {"revision", revision_}, {"settings", settings_}};
}

void ConfigStore::persistIn(std::string path) {
  path_ = std::move(path);
  (void)common::makeDirs(common::parentDir(path_), 0700);
  if (auto text = common::readFileLimited(path_, 1 << 20)) {
    // With exceptions off, broken text gives a discarded value, which fails the is_object test
    // below.
    Json doc = Json::parse(*text, nullptr, false);
    if (doc.is_object() && doc.value("revision", Json()).is_number_unsigned() && doc.contains("settings")) {
      // If the document does not conform, the current settings and revision stay, and the file is
      // left alone until the next save.
      if (auto settings = conform(doc["settings"])) {
        revision_ = doc["revision"].get<uint64_t>();
        settings_ = std::move(*settings);
      }
    }
  }
}

void ConfigStore::save() const {
  // Without a path the store is memory only. A failed write is ignored and the new settings remain
  // in effect.
  if (!path_.empty()) (void)common::replaceFileAtomically(path_, document().dump(), 0600);
}

void ConfigStore::reset() {
  settings_ = defaults();
  // Counts on instead of returning to 1, so a write based on an older revision cannot match by
  // chance.
  ++revision_;
  save();
}

void ConfigStore::store(Json settings) {
  settings_ = std::move(settings);
  ++revision_;
  save();
}

}  // namespace nbr::simdaemon
