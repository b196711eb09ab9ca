/*
 * Plays the life of a rule catalog in memory, with a fixed list of rules and made-up versions
 * instead of real rule files. An update stages a candidate as the configured behaviour says, and
 * activation moves it into the active place and keeps the replaced version for a rollback. A
 * client names the version it means by its hash, so a request about an outdated one is refused.
 * The versions are shared by all calls without a lock of their own, and nothing here writes them
 * to disk.
 */
#include "rule_catalog.h"

#include "wire_text.h"

namespace nbr::simdaemon {

using Json = nlohmann::ordered_json;

Json RuleVersion::toJson() const {
  return Json{{"state", state}, {"version", version}, {"sha256", sha256}, {"size", size}};
}

namespace {

// The hash covers a text made from the version alone, so equal versions have equal hashes whatever
// their state. The size is invented too: "2026.12.01" has 10 characters and gives 48223.
RuleVersion versionNamed(const std::string& state, const std::string& version) {
  std::string text = "; NBR_rules.ini " + version + "\n";
  return RuleVersion{state, version, sha256Hex(text), static_cast<int64_t>(48213 + version.size())};
}

// Fills in the values common to the sample rules; a caller overwrites what differs. Tips and
// warning appear only when not empty, and the PAC domains equal the domains.
Json rule(const char* id, const char* title, const char* group, std::vector<std::string> domains, bool quic,
          const char* tips = "", const char* warning = "") {
  Json r{{"id", id}, {"title", title}, {"group", group}, {"key", id}, {"icon", std::string(id) + ".png"}};
  if (*tips) r["tips"] = tips;
  if (*warning) r["warning"] = warning;
  r["domains"] = domains;
  r["pacDomains"] = domains;
  r["cdnProviders"] = Json::array({"akamai"});
  r["supported"] = true;
  r["supportsQUIC"] = quic;
  r["requiresECH"] = false;
  return r;
}

}  // namespace

// Both start at the same version, so they share a hash, and there is neither a candidate nor a
// previous version yet.
RuleCatalog::RuleCatalog()
    : packaged_(versionNamed("packaged", "2026.12.01")), active_(versionNamed("active", "2026.12.01")) {}

Json RuleCatalog::listing(const Json& settings, uint64_t revision, const std::string& message) const {
  Json rules = Json::array();
  rules.push_back(
      rule("github", "GitHub", "开发", {"github.com", "api.github.com", "raw.githubusercontent.com"}, true));
  rules.push_back(rule("steam-community", "Steam 社区", "游戏", {"steamcommunity.com", "store.steampowered.com"}, false,
                       "登录时如遇验证码请刷新"));
  rules.push_back(rule("pixiv", "Pixiv", "图片", {"pixiv.net", "i.pximg.net"}, false));
  Json unsupported = rule("twitch", "Twitch", "直播", {"twitch.tv"}, false, "", "需要 ECH 支持");
  // Overwriting keeps these two keys in their place in the ordered object, while the reason below
  // is added at its end.
  unsupported["supported"] = false;
  unsupported["requiresECH"] = true;
  unsupported["disabledReason"] = "当前平台未启用 ECH";
  rules.push_back(std::move(unsupported));
  // at() throws on a missing key, so the settings must have the full shape: both lists under
  // "rules", and a benchmark with its three keys for each provider below.
  const Json& selection = settings.at("rules");
  // A selection that is null is listed as an empty array, so clients get an array in either case.
  auto list = [](const Json& v) { return v.is_null() ? Json::array() : v; };
  Json cdnDefaults = Json::object();
  for (const char* provider : {"akamai", "cloudflare", "fastly"}) {
    const Json& bench = settings.at("cdn").at(provider).at("benchmark");
    cdnDefaults[provider] = Json{{"ipList", bench.at("ipList")},
                                 {"downloadURL", bench.at("downloadURL")},
                                 {"quicDownloadURL", bench.at("quicDownloadURL")}};
  }
  return Json{{"message", message},
              {"revision", revision},
              {"version", active_.version},
              {"enabled", list(selection.at("enabled"))},
              {"quicEnabled", list(selection.at("quicEnabled"))},
              {"rules", std::move(rules)},
              {"echTargetSources", Json::array({"cloudflare-ech.example.org"})},
              {"upstreamDomains", Json::array({Json{{"label", "默认"}, {"domain", "cdn.example-edge.net"}},
                                               Json{{"label", "备用"}, {"domain", "cdn2.example-edge.net"}}})},
              {"cdnDefaults", std::move(cdnDefaults)}};
}

// A candidate or previous version that does not exist is left out, not written as null.
Json RuleCatalog::lifecycleJson() const {
  Json j = Json::object();
  j["active"] = active_.toJson();
  if (candidate_) j["candidate"] = candidate_->toJson();
  if (previous_) j["previous"] = previous_->toJson();
  j["packaged"] = packaged_.toJson();
  return j;
}

// Only the compatible flag varies; the counts and the added rule are fixed. It speaks of the
// current candidate, so status() calls it only when there is one.
Json RuleCatalog::compatibilityJson() const {
  Json j{{"compatible", candidateCompatible_}};
  if (!candidateCompatible_) {
    j["missing"] = Json::array({"steam-community"});
    j["unsupported"] = Json::array({"pixiv"});
  }
  j["added"] = Json::array({"bilibili"});
  j["domainCountBefore"] = 812;
  j["domainCountAfter"] = 830;
  j["pacCountBefore"] = 640;
  j["pacCountAfter"] = 651;
  j["cdnProfilesChanged"] = false;
  if (!candidateCompatible_) j["message"] = "候选规则缺少已启用的规则";
  return j;
}

Reply RuleCatalog::update() {
  RuleVersion update;
  // Works on a copy, so active_ keeps its own state. A candidate staged earlier stays, and the
  // reply has no compatibility part.
  if (behaviour_.outcome == "up_to_date") {
    update = active_;
    update.state = "up_to_date";
    return jsonReply(200, Json{{"update", update.toJson()}, {"status", lifecycleJson()}});
  }
  // With nothing staged yet, this outcome falls to the other branch, which first makes a candidate
  // and then still reports "already_staged".
  if (behaviour_.outcome == "already_staged" && candidate_) {
    update = *candidate_;
    update.state = "already_staged";
  } else {
    // The counter starts at 2, so the first candidate is 2026.12.12 and the next 2026.12.13. Each
    // replaces the one before, whose hash can then no longer be activated.
    candidate_ = versionNamed("candidate", "2026.12." + std::to_string(10 + nextVersion_++));
    candidateCompatible_ = behaviour_.compatible;
    update = *candidate_;
    update.state = behaviour_.outcome == "already_staged" ? "already_staged" : "staged";
  }
  return jsonReply(
      200, Json{{"update", update.toJson()}, {"status", lifecycleJson()}, {"compatibility", compatibilityJson()}});
}

Reply RuleCatalog::status() const {
  Json body{{"status", lifecycleJson()}};
  if (candidate_) body["compatibility"] = compatibilityJson();
  return jsonReply(200, body);
}

Reply RuleCatalog::discardCandidate() {
  // Harmless when there is no candidate: the reply is the same 200.
  candidate_.reset();
  return jsonReply(200, Json{{"status", lifecycleJson()}});
}

// Any kind other than "activate" is handled as a rollback. All checks come before the first
// change, so a refused call leaves the versions as they were.
Reply RuleCatalog::activate(const std::string& kind, const std::string& sha256, const std::string& key,
                            uint64_t revision, OperationRegistry& operations) {
  const std::string action = kind == "activate" ? "rules-activate" : "rules-rollback";
  // Must come before the hash check: a successful activation clears the candidate, so a retry with
  // the same key would otherwise end in a mismatch.
  if (Operation* earlier = operations.forKey(key))
    return jsonReply(200, Json{{"active", active_.toJson()}, {"operation", earlier->toJson()}});
  std::optional<RuleVersion>& source = kind == "activate" ? candidate_ : previous_;
  if (!source || source->sha256 != sha256)
    return errorReply(409, "rule_version_mismatch",
                      kind == "activate" ? "候选规则已变化，请重新检查" : "没有可回滚的规则版本");
  // Applies to a candidate only; a rollback goes to a version that was active before.
  if (kind == "activate" && !candidateCompatible_)
    return errorReply(409, "rule_candidate_incompatible", "规则文件未通过运行预检");
  // Copied first, because `source` may refer to previous_, which is overwritten below. With 01
  // active and 12 staged, activation gives active 12 and previous 01; a rollback then swaps them.
  // Only one earlier version is kept.
  RuleVersion next = *source;
  RuleVersion old = active_;
  next.state = "active";
  old.state = "previous";
  active_ = next;
  previous_ = old;
  // A rollback leaves a staged candidate in place.
  if (kind == "activate") candidate_.reset();
  Operation op;
  op.action = action;
  op.state = "succeeded";
  // The switch is done already, so the operation is recorded as finished, with one time for start
  // and end.
  op.startedAt = op.finishedAt = nowText();
  op.configRevision = revision;
  op.message = kind == "activate" ? "规则已应用" : "规则已回滚";
  // `op` is moved from here, so the reply is built from the stored operation.
  Operation& stored = operations.add(std::move(op), key);
  return jsonReply(200, Json{{"active", active_.toJson()}, {"operation", stored.toJson()}});
}

}  // namespace nbr::simdaemon
