/*
 * Starts, stops and reloads the engine, looks up a running operation, prepares and ends a trial,
 * and shuts the daemon down. Requests run inside a withControl callback that decodes the answer
 * into a small wrapper record, and shared helpers then turn status and answer into the result the
 * caller sees. An engine action is only accepted by the submit call; its progress is read
 * afterwards by passing the returned operationId to GetEngineOperation. Calls that may take long
 * lift the time limit on the HTTP client before sending.
 */
#include <algorithm>

#include "backendclient/operation_support.h"
#include "common/error_codes.h"

namespace nbr::backendclient {

using common::fail;
using common::fieldList;
using common::jsonField;
using transports::HttpClient;

namespace {

struct OperationAnswer {
  Operation operation;
  static constexpr auto jsonFields() { return fieldList(jsonField("operation", &OperationAnswer::operation)); }
};
NBR_JSON_RECORD(OperationAnswer)

struct TrialAnswer {
  TrialStatus trial;
  static constexpr auto jsonFields() { return fieldList(jsonField("trial", &TrialAnswer::trial)); }
};
NBR_JSON_RECORD(TrialAnswer)

struct ShutdownAnswer {
  std::string state;
  static constexpr auto jsonFields() { return fieldList(jsonField("state", &ShutdownAnswer::state)); }
};
NBR_JSON_RECORD(ShutdownAnswer)

// The lines a failed engine action shows when the daemon sent a detail.
std::string failureDetail(const APIError& error) {
  // A failed preflight gets a fixed headline instead of the daemon's message. The component line
  // is left out when no component is named, so the text has two or three lines.
  std::string text = error.Code == errc::TrialPreflightFailed ? "检测到关键服务错误" : error.Message;
  if (!error.FailedComponent.empty()) text += "\n组件：" + error.FailedComponent;
  text += "\n错误：" + error.Detail;
  return text;
}

// Shared by submit and lookup. A lookup passes the ID it asked for, which is kept on failure; a
// submit passes an empty one, so the ID can only come from the daemon's error.
OperationResult operationResult(const common::Status& done, Operation operation, const std::string& requestedID) {
  OperationResult result;
  if (!done) {
    detail::setFailure(result, done.error());
    result.operationId = requestedID;
    // Only an error that carries an APIError has these details; for others the message from
    // setFailure stands.
    if (const APIError* api = done.error().find<APIError>()) {
      if (requestedID.empty()) result.operationId = api->OperationID;
      result.failedComponent = api->FailedComponent;
      // Replaces the message set above, but only when there is a detail to show.
      if (!api->Detail.empty()) result.message = failureDetail(*api);
    }
    return result;
  }
  result.ok = true;
  // Message and ID are copied before the operation is moved away below; the other order would read
  // a moved-from record.
  result.message = operation.message;
  result.operationId = operation.id;
  result.operation = std::move(operation);
  return result;
}

// Unlike operationResult, this keeps the daemon's detail in its own field and leaves the message
// alone.
TrialResult trialCall(const Client& client, const Ctx& ctx, const std::string& policy, const char* method,
                      const char* path, bool unlimited) {
  TrialResult result;
  TrialAnswer answer;
  auto done = client.withControl(
      ctx, policy, [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
        // Lifted inside the callback because it applies to the client handed to this attempt.
        if (unlimited) detail::liftTimeLimit(http);
        return requestRecord(ctx, http, method, base + path, token, std::nullopt, answer);
      });
  if (!done) {
    detail::setFailure(result, done.error());
    if (const APIError* api = done.error().find<APIError>()) {
      result.failedComponent = api->FailedComponent;
      result.detail = api->Detail;
    }
    return result;
  }
  result.ok = true;
  result.message = answer.trial.message;
  result.trial = std::move(answer.trial);
  return result;
}

}  // namespace

// An empty key is valid. Control bytes are refused because the key is sent as a header value,
// where a line break would end the header.
bool isValidIdempotencyKey(std::string_view key) {
  if (key.size() > kMaxIdempotencyKeyBytes) return false;
  return std::none_of(key.begin(), key.end(), [](char c) {
    // Without the cast, a signed char would make UTF-8 bytes negative: 0xE4 is 228 here but -28 as
    // signed char, which is below 0x20 and would be refused.
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

OperationResult Client::SubmitEngineAction(const Ctx& ctx, const std::string& policy, const std::string& action,
                                           const std::string& idempotencyKey) const {
  // The action becomes part of the URL path, so only these three words get through; others fail
  // before a request is made.
  if (action != "start" && action != "stop" && action != "reload") {
    OperationResult result;
    result.errorCode = errc::EngineActionInvalid;
    result.message = "服务操作无效";
    return result;
  }
  if (!isValidIdempotencyKey(idempotencyKey)) {
    OperationResult result;
    result.errorCode = kIdempotencyKeyInvalid;
    result.message = kIdempotencyKeyInvalidMessage;
    return result;
  }
  // Fixed before the transport loop: a retry over TCP carries the same key, also an empty one.
  transports::Headers headers;
  headers.set("Idempotency-Key", idempotencyKey);
  OperationAnswer answer;
  auto done = withControl(ctx, policy,
                          [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
                            detail::liftTimeLimit(http);
                            return requestRecord(ctx, http, "POST", base + "/v1/engine/" + action, token, std::nullopt,
                                                 answer, 202, &headers);
                          });
  // No ID is known in advance, hence the empty string.
  return operationResult(done, std::move(answer.operation), "");
}

OperationResult Client::GetEngineOperation(const Ctx& ctx, const std::string& policy,
                                           const std::string& operationID) const {
  OperationAnswer answer;
  auto done = withControl(ctx, policy,
                          [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
                            return requestRecord(ctx, http, "GET", base + "/v1/operations/" + pathEscape(operationID),
                                                 token, std::nullopt, answer);
                          });
  return operationResult(done, std::move(answer.operation), operationID);
}

TrialResult Client::PrepareTrial(const Ctx& ctx, const std::string& policy) const {
  // Preparing runs without the time limit; ending a trial keeps it.
  return trialCall(*this, ctx, policy, "POST", "/v1/trial/prepare", true);
}

TrialResult Client::EndTrial(const Ctx& ctx, const std::string& policy) const {
  return trialCall(*this, ctx, policy, "DELETE", "/v1/trial", false);
}

common::Status Client::ShutdownDaemon(const Ctx& ctx, const std::string& policy) const {
  auto done = withControl(
      ctx, policy, [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
        detail::liftTimeLimit(http);
        ShutdownAnswer answer;
        TRY(requestRecord(ctx, http, "POST", base + "/v1/daemon/shutdown", token, std::nullopt, answer, 202));
        // Checked inside the callback, so a 202 with another state makes the attempt fail. A
        // daemon that has already stopped counts as success.
        if (answer.state != "accepted" && answer.state != "already_stopped") return fail("后端进程退出响应状态无效");
        return common::Status{};
      });
  if (!done) {
    // Nothing published, nothing to stop.
    const APIError* api = done.error().find<APIError>();
    // These two codes mean there is no daemon to stop, so the caller gets success. Other errors
    // fall through and are returned.
    if (api && (api->Code == errc::DescriptorUnavailable || api->Code == errc::ServiceNotInstalled)) return {};
  }
  return done;
}

}  // namespace nbr::backendclient
