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
  auto decoded = common::decodeRecord(answer, out);
  if (!decoded) return common::fail(decoded.error().replaceText("控制接口响应无效"));
  return {};
}

}  // namespace nbr::backendclient
