#pragma once

// One authenticated JSON request on the control connection, with its status, media type and
// size checks. Failed answers become APIError values (see api_error.h).

#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "transports/http_client.h"

namespace nbr::backendclient {

inline constexpr size_t kResponseLimit = 2 << 20;

// Where a successful answer goes: raw JSON, decoded further by the caller.
using ResultTarget = common::Json*;

void setRequestHeaders(transports::Request& request, const std::string& token);

common::Status requestJSONExpected(const common::ContextPtr& ctx, transports::HttpClient& client,
                                   const std::string& method, const std::string& url, const std::string& token,
                                   const std::optional<common::Json>& body, ResultTarget target, int expectedStatus,
                                   const transports::Headers* extraHeaders = nullptr);

common::Status requestJSON(const common::ContextPtr& ctx, transports::HttpClient& client, const std::string& method,
                           const std::string& url, const std::string& token, const std::optional<common::Json>& body,
                           ResultTarget target);

common::Status requestJSONLimit(const common::ContextPtr& ctx, transports::HttpClient& client,
                                const std::string& method, const std::string& url, const std::string& token,
                                const std::optional<common::Json>& body, ResultTarget target, size_t limit,
                                const std::vector<int>& acceptedStatuses);

// True when the answer's Content-Type is application/json (parameters allowed).
bool isJSONMediaType(const transports::Response& response);

// Decodes a successful answer into a record; a mismatch is "控制接口响应无效".
template <typename T>
common::Status decodeAnswer(const common::Json& answer, T& out) {
  if (!answer.is_null() && !answer.is_object()) return common::fail("控制接口响应无效");
  out = T{};  // nothing left over from an earlier attempt
  auto decoded = common::decodeRecord(answer, out);
  if (!decoded) return common::fail(decoded.error().replaceText("控制接口响应无效"));
  return {};
}

// The request functions above with the answer decoded into a record inside the same attempt,
// so an answer that does not fit makes the next transport try.
template <typename T>
common::Status requestRecord(const common::ContextPtr& ctx, transports::HttpClient& client, const std::string& method,
                             const std::string& url, const std::string& token,
                             const std::optional<common::Json>& body, T& out, int expectedStatus = 200,
                             const transports::Headers* extraHeaders = nullptr) {
  common::Json answer;
  TRY(requestJSONExpected(ctx, client, method, url, token, body, &answer, expectedStatus, extraHeaders));
  return decodeAnswer(answer, out);
}

template <typename T>
common::Status requestRecordLimit(const common::ContextPtr& ctx, transports::HttpClient& client,
                                  const std::string& method, const std::string& url, const std::string& token,
                                  const std::optional<common::Json>& body, T& out, size_t limit,
                                  const std::vector<int>& acceptedStatuses) {
  common::Json answer;
  TRY(requestJSONLimit(ctx, client, method, url, token, body, &answer, limit, acceptedStatuses));
  return decodeAnswer(answer, out);
}

// Escapes text as one URL path segment ("/" included).
std::string pathEscape(std::string_view segment);

}  // namespace nbr::backendclient
