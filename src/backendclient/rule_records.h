/*
 * Defines the plain data records that travel as JSON between the daemon, this client and its
 * callers. Each record lists its members in jsonFields(), and the codec declared by the macro
 * after it has its definition in rule_records.cpp, so a new record needs an entry in both places.
 * Smaller records are held by value in the larger ones and therefore have to be defined first. The
 * types ending in Result add ok, errorCode and message, the members that setFailure writes, and
 * start with ok false so that an unfilled result reads as a failure.
 */
#pragma once

// The rule catalog (rules, selection, staged updates) and the user-editable files.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backendclient/operation_records.h"
#include "backendclient/settings.h"
#include "common/record.h"

namespace nbr::backendclient {

// One rule of the catalog.
struct RuleView {
  // The texts are plain strings, so an absent one and an empty one look the same; the lists below
  // are optional and can tell the two apart.
  std::string id;
  std::string title;
  std::string group;
  std::string key;
  std::string icon;
  std::string iconData;
  std::string tips;
  std::string warning;
  // An unset optional means no list was given, which differs from a list with no entries. Test it
  // before iterating.
  std::optional<std::vector<std::string>> domains;
  std::optional<std::vector<std::string>> pacDomains;
  std::optional<std::vector<std::string>> passthrough80;
  std::optional<std::vector<std::string>> cdnProviders;
  // The flags start false, so a rule claims no support until the answer says so.
  bool supported = false;
  bool supportsQUIC = false;
  bool requiresECH = false;
  std::string disabledReason;

  static constexpr auto jsonFields() {
    using R = RuleView;
    // The strings here are the JSON keys and have to match what the other side uses; renaming a
    // member is harmless, renaming a key is not. A member missing from this list takes no part in
    // the JSON. Of the four lists, domains is the only one without Omit::Empty.
    return fieldList(jsonField("id", &R::id), jsonField("title", &R::title), jsonField("group", &R::group),
                     jsonField("key", &R::key, Omit::Empty), jsonField("icon", &R::icon),
                     jsonField("iconData", &R::iconData, Omit::Empty), jsonField("tips", &R::tips, Omit::Empty),
                     jsonField("warning", &R::warning, Omit::Empty), jsonField("domains", &R::domains),
                     jsonField("pacDomains", &R::pacDomains, Omit::Empty),
                     jsonField("passthrough80", &R::passthrough80, Omit::Empty),
                     jsonField("cdnProviders", &R::cdnProviders, Omit::Empty), jsonField("supported", &R::supported),
                     jsonField("supportsQUIC", &R::supportsQUIC), jsonField("requiresECH", &R::requiresECH),
                     jsonField("disabledReason", &R::disabledReason, Omit::Empty));
  }
};
NBR_JSON_RECORD_DECLARE(RuleView)

struct UpstreamDomainOption {
  // A label paired with the domain it stands for; RulesResult carries a list of these.
  std::string label;
  std::string domain;

  static constexpr auto jsonFields() {
    using R = UpstreamDomainOption;
    return fieldList(jsonField("label", &R::label), jsonField("domain", &R::domain));
  }
};
NBR_JSON_RECORD_DECLARE(UpstreamDomainOption)

struct RulesResult {
  // GetRules and ReloadRules decode the daemon's answer directly into this record, then set ok and
  // clear errorCode themselves.
  bool ok = false;
  std::string errorCode;
  std::string message;
  // The configuration revision to hand back to UpdateRules, which refuses to write when the daemon
  // has moved on. After a save it holds the revision of that write.
  uint64_t revision = 0;
  std::string version;
  // The current selection, kept apart from the rules below. UpdateRules stores an empty choice as
  // unset, so readers should treat unset and empty alike.
  std::optional<std::vector<std::string>> enabled;
  std::optional<std::vector<std::string>> quicEnabled;
  std::optional<std::vector<RuleView>> rules;
  std::optional<std::vector<std::string>> echTargetSources;
  std::optional<std::vector<UpstreamDomainOption>> upstreamDomains;
  // Keyed by string and kept in key order by std::map, so iterating gives the same order each
  // time.
  std::optional<std::map<std::string, CDNBenchmarkDefault>> cdnDefaults;

  static constexpr auto jsonFields() {
    using R = RulesResult;
    // The lists have no Omit::Empty here, unlike several in RuleView. Only errorCode carries it,
    // as it is empty on success.
    return fieldList(jsonField("ok", &R::ok), jsonField("errorCode", &R::errorCode, Omit::Empty),
                     jsonField("message", &R::message), jsonField("revision", &R::revision),
                     jsonField("version", &R::version), jsonField("enabled", &R::enabled),
                     jsonField("quicEnabled", &R::quicEnabled), jsonField("rules", &R::rules),
                     jsonField("echTargetSources", &R::echTargetSources),
                     jsonField("upstreamDomains", &R::upstreamDomains), jsonField("cdnDefaults", &R::cdnDefaults));
  }
};
NBR_JSON_RECORD_DECLARE(RulesResult)

// One catalog version.
struct RuleUpdate {
  // UpdateRuleCatalog knows "staged" and "already_staged" and reports any other value as already
  // up to date, so a new state needs its own branch there.
  std::string state;
  std::string version;
  // Activation and rollback take a hash next to the revision, which ties the request to one exact
  // catalog content.
  std::string sha256;
  int64_t size = 0;

  static constexpr auto jsonFields() {
    using R = RuleUpdate;
    return fieldList(jsonField("state", &R::state), jsonField("version", &R::version), jsonField("sha256", &R::sha256),
                     jsonField("size", &R::size));
  }
};
NBR_JSON_RECORD_DECLARE(RuleUpdate)

struct RuleLifecycleStatus {
  // The three optional versions may each be missing, for example when nothing is staged; check
  // before use. packaged is a plain member and always exists, if only with default values.
  std::optional<RuleUpdate> active;
  std::optional<RuleUpdate> candidate;
  std::optional<RuleUpdate> previous;
  RuleUpdate packaged;

  static constexpr auto jsonFields() {
    using R = RuleLifecycleStatus;
    // The optional versions carry Omit::Empty and packaged does not, which matches how they are
    // declared.
    return fieldList(jsonField("active", &R::active, Omit::Empty), jsonField("candidate", &R::candidate, Omit::Empty),
                     jsonField("previous", &R::previous, Omit::Empty), jsonField("packaged", &R::packaged));
  }
};
NBR_JSON_RECORD_DECLARE(RuleLifecycleStatus)

// The daemon's comparison of a candidate catalog with the active one.
struct RuleCompatibility {
  // Starts false, so a record that was never filled does not pass as compatible. UpdateRuleCatalog
  // changes its message when this is false but still returns ok true.
  bool compatible = false;
  // Lists of strings that give the detail behind the flag. Each may be unset, so test before
  // reading.
  std::optional<std::vector<std::string>> missing;
  std::optional<std::vector<std::string>> unsupported;
  std::optional<std::vector<std::string>> added;
  std::optional<std::vector<std::string>> removed;
  std::optional<std::vector<std::string>> warningChanged;
  // Totals before and after, not differences: 120 before and 118 after is a net loss of 2, which
  // can still hide more removals balanced by additions. The pac counts work the same way.
  int64_t domainCountBefore = 0;
  int64_t domainCountAfter = 0;
  int64_t pacCountBefore = 0;
  int64_t pacCountAfter = 0;
  bool cdnProfilesChanged = false;
  std::string message;

  static constexpr auto jsonFields() {
    using R = RuleCompatibility;
    // The counts and flags have no Omit::Empty, because zero and false are meaningful answers
    // here; the lists and the message have it.
    return fieldList(
        jsonField("compatible", &R::compatible), jsonField("missing", &R::missing, Omit::Empty),
        jsonField("unsupported", &R::unsupported, Omit::Empty), jsonField("added", &R::added, Omit::Empty),
        jsonField("removed", &R::removed, Omit::Empty), jsonField("warningChanged", &R::warningChanged, Omit::Empty),
        jsonField("domainCountBefore", &R::domainCountBefore), jsonField("domainCountAfter", &R::domainCountAfter),
        jsonField("pacCountBefore", &R::pacCountBefore), jsonField("pacCountAfter", &R::pacCountAfter),
        jsonField("cdnProfilesChanged", &R::cdnProfilesChanged), jsonField("message", &R::message, Omit::Empty));
  }
};
NBR_JSON_RECORD_DECLARE(RuleCompatibility)

struct RuleUpdateResult {
  // Tells whether the update call worked, not whether the new catalog can be used; compatibility
  // answers that.
  bool ok = false;
  std::string errorCode;
  std::string message;
  // Held by value, so after a failure it is present with empty strings and size 0. Look at ok
  // before reading it.
  RuleUpdate update;
  // Optional here but a plain member in RuleLifecycleResult, where the status is the main content
  // of the answer.
  std::optional<RuleLifecycleStatus> status;
  std::optional<RuleCompatibility> compatibility;

  static constexpr auto jsonFields() {
    using R = RuleUpdateResult;
    return fieldList(jsonField("ok", &R::ok), jsonField("errorCode", &R::errorCode, Omit::Empty),
                     jsonField("message", &R::message), jsonField("update", &R::update),
                     jsonField("status", &R::status, Omit::Empty),
                     jsonField("compatibility", &R::compatibility, Omit::Empty));
  }
};
NBR_JSON_RECORD_DECLARE(RuleUpdateResult)

struct RuleActivationResult {
  // Returned by both ActivateRuleCatalog and RollbackRuleCatalog; the message tells which one ran.
  bool ok = false;
  std::string errorCode;
  std::string message;
  // After a rollback this is the version that was returned to, not the one that was left.
  RuleUpdate active;
  Operation operation;

  static constexpr auto jsonFields() {
    using R = RuleActivationResult;
    return fieldList(jsonField("ok", &R::ok), jsonField("errorCode", &R::errorCode, Omit::Empty),
                     jsonField("message", &R::message), jsonField("active", &R::active),
                     jsonField("operation", &R::operation));
  }
};
NBR_JSON_RECORD_DECLARE(RuleActivationResult)

struct RuleLifecycleResult {
  // Filled by lifecycleCall for the status query and for discarding a candidate.
  bool ok = false;
  std::string errorCode;
  std::string message;
  RuleLifecycleStatus status;
  // Unset after DiscardRuleCandidate, and also when the daemon sent none; an unset value says
  // nothing about compatibility.
  std::optional<RuleCompatibility> compatibility;

  static constexpr auto jsonFields() {
    using R = RuleLifecycleResult;
    return fieldList(jsonField("ok", &R::ok), jsonField("errorCode", &R::errorCode, Omit::Empty),
                     jsonField("message", &R::message), jsonField("status", &R::status),
                     jsonField("compatibility", &R::compatibility, Omit::Empty));
  }
};
NBR_JSON_RECORD_DECLARE(RuleLifecycleResult)

struct UserFileStatus {
  // The description of one user file, reused inside the content, preview and import records below;
  // a change here alters the JSON of all of them.
  std::string slot;
  std::string fileName;
  // Kept as its own flag, since a size of 0 could also belong to a file that exists but is empty.
  bool exists = false;
  int64_t size = 0;
  std::string sha256;
  int64_t entryCount = 0;
  int64_t ignored = 0;

  static constexpr auto jsonFields() {
    using R = UserFileStatus;
    return fieldList(jsonField("slot", &R::slot), jsonField("fileName", &R::fileName), jsonField("exists", &R::exists),
                     jsonField("size", &R::size), jsonField("sha256", &R::sha256),
                     jsonField("entryCount", &R::entryCount), jsonField("ignored", &R::ignored));
  }
};
NBR_JSON_RECORD_DECLARE(UserFileStatus)

struct UserFileContent {
  // Status and text travel together, so a reader gets the hash along with the content it was
  // delivered with.
  UserFileStatus status;
  std::string content;

  static constexpr auto jsonFields() {
    using R = UserFileContent;
    return fieldList(jsonField("status", &R::status), jsonField("content", &R::content));
  }
};
NBR_JSON_RECORD_DECLARE(UserFileContent)

struct UserFilePreview {
  std::string slot;
  std::string sourceName;
  // This nested status has its own entryCount and ignored, separate from the two counts below;
  // take care which pair is shown.
  UserFileStatus target;
  int64_t entryCount = 0;
  int64_t ignored = 0;
  // A flag beside an optional list: code that needs the individual changes has to check that
  // normalizations is set too.
  bool normalized = false;
  std::optional<std::vector<std::string>> normalizations;
  std::optional<std::vector<std::string>> warnings;

  static constexpr auto jsonFields() {
    using R = UserFilePreview;
    return fieldList(jsonField("slot", &R::slot), jsonField("sourceName", &R::sourceName),
                     jsonField("target", &R::target), jsonField("entryCount", &R::entryCount),
                     jsonField("ignored", &R::ignored), jsonField("normalized", &R::normalized),
                     jsonField("normalizations", &R::normalizations), jsonField("warnings", &R::warnings));
  }
};
NBR_JSON_RECORD_DECLARE(UserFilePreview)

struct UserFileImportReport {
  // Starts at 0, so a report that was never filled can be told from one with a nonzero version.
  int64_t schemaVersion = 0;
  std::string id;
  std::string slot;
  std::string sourceName;
  // Three separate hashes, for the source and for the target before and after. Comparing the last
  // two shows whether the target's content changed.
  std::string sourceSHA256;
  std::string previousTargetSHA256;
  std::string targetSHA256;
  // Kept as text and not parsed here, so code that compares or sorts by time has to interpret it
  // first.
  std::string importedAt;
  int64_t entryCount = 0;
  int64_t ignored = 0;
  std::optional<std::vector<std::string>> normalizations;
  std::optional<std::vector<std::string>> warnings;

  static constexpr auto jsonFields() {
    using R = UserFileImportReport;
    return fieldList(jsonField("schemaVersion", &R::schemaVersion), jsonField("id", &R::id),
                     jsonField("slot", &R::slot), jsonField("sourceName", &R::sourceName),
                     jsonField("sourceSHA256", &R::sourceSHA256),
                     jsonField("previousTargetSHA256", &R::previousTargetSHA256),
                     jsonField("targetSHA256", &R::targetSHA256), jsonField("importedAt", &R::importedAt),
                     jsonField("entryCount", &R::entryCount), jsonField("ignored", &R::ignored),
                     jsonField("normalizations", &R::normalizations), jsonField("warnings", &R::warnings));
  }
};
NBR_JSON_RECORD_DECLARE(UserFileImportReport)

struct UserFileRuntimeApply {
  // Has its own state and message, apart from those of the import result around it, so a problem
  // at this step can be reported beside a successful import.
  std::string state;
  std::string sha256;
  std::string message;

  static constexpr auto jsonFields() {
    using R = UserFileRuntimeApply;
    // state and sha256 have no Omit::Empty; only the message has it.
    return fieldList(jsonField("state", &R::state), jsonField("sha256", &R::sha256),
                     jsonField("message", &R::message, Omit::Empty));
  }
};
NBR_JSON_RECORD_DECLARE(UserFileRuntimeApply)

struct UserFileContentResult {
  bool ok = false;
  std::string errorCode;
  std::string message;
  // A plain member, so after a failure it is an empty file record with exists false. Without
  // checking ok that looks like a missing file.
  UserFileContent file;

  static constexpr auto jsonFields() {
    using R = UserFileContentResult;
    return fieldList(jsonField("ok", &R::ok), jsonField("errorCode", &R::errorCode, Omit::Empty),
                     jsonField("message", &R::message), jsonField("file", &R::file));
  }
};
NBR_JSON_RECORD_DECLARE(UserFileContentResult)

struct UserFilePreviewResult {
  bool ok = false;
  std::string errorCode;
  std::string message;
  // Default values on failure, like the payloads of the other results: zero counts and unset lists
  // do not mean a clean preview.
  UserFilePreview preview;

  static constexpr auto jsonFields() {
    using R = UserFilePreviewResult;
    return fieldList(jsonField("ok", &R::ok), jsonField("errorCode", &R::errorCode, Omit::Empty),
                     jsonField("message", &R::message), jsonField("preview", &R::preview));
  }
};
NBR_JSON_RECORD_DECLARE(UserFilePreviewResult)

struct UserFileImportResult {
  bool ok = false;
  // A flag of its own, so callers can tell a conflict from other failures without comparing error
  // codes. setFailure does not touch it, so it has to be set separately.
  bool conflict = false;
  std::string errorCode;
  std::string message;
  // The three payloads are plain members and exist even when the import failed; ok decides whether
  // they mean anything.
  UserFileStatus status;
  UserFileImportReport report;
  UserFileRuntimeApply runtime;

  static constexpr auto jsonFields() {
    using R = UserFileImportResult;
    // conflict has no Omit::Empty, so a false value is distinguishable from a key that is not
    // there.
    return fieldList(jsonField("ok", &R::ok), jsonField("conflict", &R::conflict),
                     jsonField("errorCode", &R::errorCode, Omit::Empty), jsonField("message", &R::message),
                     jsonField("status", &R::status), jsonField("report", &R::report),
                     jsonField("runtime", &R::runtime));
  }
};
NBR_JSON_RECORD_DECLARE(UserFileImportResult)

}  // namespace nbr::backendclient
