/*
 * Implements the rule catalog calls of Client: reading and reloading rules, saving the selection,
 * and staging, activating, rolling back or discarding a catalog version. Each call runs its HTTP
 * work in a lambda given to withControl, which may run it again over another transport, so
 * whatever must stay the same across attempts is built outside the lambda. The answer is decoded
 * inside the attempt; the result is marked ok and given its message only after withControl
 * succeeds. Failures come back as results with ok false, filled by setFailure.
 */
#include <fmt/format.h>

#include <chrono>

#include "backendclient/operation_support.h"
#include "common/error_codes.h"

namespace nbr::backendclient {

using common::fieldList;
using common::Json;
using common::jsonField;
using common::Omit;
using transports::HttpClient;

namespace {

struct UpdateAnswer {
  // The answer of the catalog update. Status and compatibility are optional, and UpdateRuleCatalog
  // tests compatibility for presence before reading it.
  RuleUpdate update;
  std::optional<RuleLifecycleStatus> status;
  std::optional<RuleCompatibility> compatibility;
  static constexpr auto jsonFields() {
    using R = UpdateAnswer;
    return fieldList(jsonField("update", &R::update), jsonField("status", &R::status),
                     jsonField("compatibility", &R::compatibility));
  }
};
NBR_JSON_RECORD(UpdateAnswer)

struct ActivationBody {
  // Sent for both activation and rollback: the revision and hash as the caller gave them, plus the
  // key that stays the same over repeated attempts.
  uint64_t revision = 0;
  std::string sha256;
  std::string idempotencyKey;
  static constexpr auto jsonFields() {
    using R = ActivationBody;
    return fieldList(jsonField("revision", &R::revision), jsonField("sha256", &R::sha256),
                     jsonField("idempotencyKey", &R::idempotencyKey));
  }
};
NBR_JSON_RECORD(ActivationBody)

struct ActivationAnswer {
  // The catalog version now in use and the daemon's operation record; activation() moves both into
  // the result.
  RuleUpdate active;
  Operation operation;
  static constexpr auto jsonFields() {
    return fieldList(jsonField("active", &ActivationAnswer::active),
                     jsonField("operation", &ActivationAnswer::operation));
  }
};
NBR_JSON_RECORD(ActivationAnswer)

struct LifecycleAnswer {
  RuleLifecycleStatus status;
  // Optional because not every lifecycle answer has it: discarding a candidate returns the status
  // alone.
  std::optional<RuleCompatibility> compatibility;
  static constexpr auto jsonFields() {
    return fieldList(jsonField("status", &LifecycleAnswer::status),
                     jsonField("compatibility", &LifecycleAnswer::compatibility));
  }
};
NBR_JSON_RECORD(LifecycleAnswer)

RulesResult rulesCall(const Client& client, const Ctx& ctx, const std::string& policy, const char* method,
                      const char* path) {
  // The answer carries the result's fields but ok and errorCode, so it is read into the result.
  RulesResult result;
  // The lambda writes straight into result. decodeAnswer resets it before decoding, so a later
  // attempt does not inherit fields from an earlier one.
  auto done = client.withControl(
      ctx, policy, [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
        return requestRecord(ctx, http, method, base + path, token, std::nullopt, result);
      });
  if (!done) {
    // The last attempt may have failed halfway through decoding, so its leftovers are dropped
    // before the error is filled in.
    result = RulesResult{};
    detail::setFailure(result, done.error());
    return result;
  }
  result.ok = true;
  // ok and errorCode are also JSON fields of RulesResult, so both are set after decoding and do
  // not depend on what the answer held.
  result.errorCode.clear();
  // A message sent by the daemon wins; this text only fills the gap.
  if (result.message.empty()) result.message = "规则目录已加载";
  return result;
}

std::optional<std::vector<std::string>> nullWhenEmpty(const std::vector<std::string>& ids) {
  // An empty selection is stored as an unset optional, not as an empty list, so the two do not
  // appear as different settings.
  if (ids.empty()) return std::nullopt;
  return ids;
}

RuleActivationResult activation(const Client& client, const Ctx& ctx, const std::string& policy, uint64_t revision,
                                const std::string& sha256, const char* verb, const char* path,
                                const char* messageFormat) {
  // One key for every attempt of this call, a different one for the next call.
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The precision cuts the hash to its first 12 characters. Activating revision 7 gives
  // "rules-activate-7-", those 12 characters, "-" and the clock in nanoseconds. Building the key
  // inside the lambda would give each attempt its own key, and a repeated request could no longer
  // be recognised as the same one.
  const std::string key = fmt::format("rules-{}-{}-{:.12}-{}", verb, revision, sha256, now);
  const Json body = toJson(ActivationBody{revision, sha256, key});
  RuleActivationResult result;
  ActivationAnswer answer;
  auto done = client.withControl(
      ctx, policy, [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
        // Done inside the attempt because the client to change is the one withControl passes in.
        detail::liftTimeLimit(http);
        return requestRecord(ctx, http, "POST", base + path, token, body, answer);
      });
  if (!done) {
    detail::setFailure(result, done.error());
    return result;
  }
  result.ok = true;
  // The format comes in at run time, so fmt cannot check it while compiling; it may use one
  // placeholder, the version. This has to run before active is moved out below.
  result.message = fmt::format(fmt::runtime(messageFormat), answer.active.version);
  result.active = std::move(answer.active);
  result.operation = std::move(answer.operation);
  return result;
}

RuleLifecycleResult lifecycleCall(const Client& client, const Ctx& ctx, const std::string& policy, const char* method,
                                  const char* path, const char* message) {
  RuleLifecycleResult result;
  LifecycleAnswer answer;
  auto done = client.withControl(
      ctx, policy, [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
        // No body is sent, for GET and DELETE alike. The default expected status applies, so the
        // daemon has to answer 200 with a JSON document.
        return requestRecord(ctx, http, method, base + path, token, std::nullopt, answer);
      });
  if (!done) {
    detail::setFailure(result, done.error());
    return result;
  }
  result.ok = true;
  // Unlike in rulesCall, the success text is fixed by the caller and does not come from the
  // answer.
  result.message = message;
  result.status = std::move(answer.status);
  result.compatibility = std::move(answer.compatibility);
  return result;
}

}  // namespace

RulesResult Client::GetRules(const Ctx& ctx, const std::string& policy) const {
  return rulesCall(*this, ctx, policy, "GET", "/v1/rules");
}

RulesResult Client::ReloadRules(const Ctx& ctx, const std::string& policy) const {
  return rulesCall(*this, ctx, policy, "POST", "/v1/rules/reload");
}

RulesResult Client::UpdateRules(const Ctx& ctx, const std::string& policy, uint64_t revision,
                                const std::vector<std::string>& enabled,
                                const std::vector<std::string>& quicEnabled) const {
  detail::ConfigAnswer written;
  // Read, compare and write within one attempt: a conflict found here sends no write and, being
  // an APIError, is not repeated over the other transport.
  auto done = withControl(ctx, policy,
                          [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
                            detail::ConfigAnswer current;
                            // The whole configuration is read first because the write below
                            // replaces the whole document, not just the rule lists.
                            TRY(requestRecord(ctx, http, "GET", base + "/v1/config", token, std::nullopt, current));
                            // With a caller at revision 7 and a daemon at 8, the call ends here
                            // with a 409 that carries the current configuration, so the caller can
                            // reload from it.
                            if (current.config.revision != revision) {
                              APIError conflict;
                              conflict.Status = 409;
                              conflict.Code = errc::ConfigRevisionConflict;
                              conflict.Message = "规则配置已被其他客户端修改，请重新加载";
                              conflict.CurrentConfig = std::move(current.config);
                              return common::fail(conflict.toError());
                            }
                            // Only the two rule lists change; every other setting goes back as it
                            // was just read.
                            Settings settings = std::move(current.config.settings);
                            settings.rules.enabled = nullWhenEmpty(enabled);
                            settings.rules.quicEnabled = nullWhenEmpty(quicEnabled);
                            // The write names the revision it was based on, which at this point
                            // equals the one just read.
                            return requestRecord(ctx, http, "PATCH", base + "/v1/config", token,
                                                 toJson(detail::ConfigWrite{revision, std::move(settings)}), written);
                          });
  if (!done) {
    RulesResult result;
    detail::setFailure(result, done.error());
    return result;
  }
  // The write returns a configuration, not a catalog, so the rules are fetched in a second call
  // with its own attempts.
  RulesResult result = GetRules(ctx, policy);
  if (result.ok) {
    result.message = "规则选择已保存；运行中的服务需要重载后生效";
    // The revision reported is the one the write produced, so the caller's next save is based on
    // its own change.
    result.revision = written.config.revision;
  }
  return result;
}

RuleUpdateResult Client::UpdateRuleCatalog(const Ctx& ctx, const std::string& policy) const {
  RuleUpdateResult result;
  UpdateAnswer answer;
  auto done = withControl(
      ctx, policy, [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
        detail::liftTimeLimit(http);
        return requestRecord(ctx, http, "POST", base + "/v1/rules/update", token, std::nullopt, answer);
      });
  if (!done) {
    detail::setFailure(result, done.error());
    return result;
  }
  result.ok = true;
  // The default for every state other than the two tested below.
  result.message = "当前已是最新规则";
  if (answer.update.state == "staged") {
    result.message = fmt::format("规则 {} 已安全暂存，等待确认应用", answer.update.version);
  } else if (answer.update.state == "already_staged") {
    result.message = fmt::format("规则 {} 已暂存，等待确认应用", answer.update.version);
  }
  // Runs last so that it replaces the "staged" texts. ok stays true, since the update call itself
  // worked; callers have to look at compatibility as well. An answer without compatibility keeps
  // the earlier message.
  if (answer.compatibility && !answer.compatibility->compatible)
    result.message = "规则文件未通过运行预检，已保留供查看";
  result.update = std::move(answer.update);
  result.status = std::move(answer.status);
  result.compatibility = std::move(answer.compatibility);
  return result;
}

RuleActivationResult Client::ActivateRuleCatalog(const Ctx& ctx, const std::string& policy, uint64_t revision,
                                                 const std::string& sha256) const {
  // The verb only goes into the idempotency key, which keeps an activation and a rollback of the
  // same revision and hash apart.
  return activation(*this, ctx, policy, revision, sha256, "activate", "/v1/rules/update/activate", "规则 {} 已应用");
}

RuleActivationResult Client::RollbackRuleCatalog(const Ctx& ctx, const std::string& policy, uint64_t revision,
                                                 const std::string& sha256) const {
  return activation(*this, ctx, policy, revision, sha256, "rollback", "/v1/rules/update/rollback", "已回滚到规则 {}");
}

RuleLifecycleResult Client::GetRuleUpdateStatus(const Ctx& ctx, const std::string& policy) const {
  return lifecycleCall(*this, ctx, policy, "GET", "/v1/rules/update/status", "规则版本状态已同步");
}

RuleLifecycleResult Client::DiscardRuleCandidate(const Ctx& ctx, const std::string& policy) const {
  // The helper is shared with GetRuleUpdateStatus, so it also copies the compatibility field.
  RuleLifecycleResult result =
      lifecycleCall(*this, ctx, policy, "DELETE", "/v1/rules/update/candidate", "规则候选已丢弃");
  result.compatibility.reset();  // the answer carries the status only
  return result;
}

}  // namespace nbr::backendclient
