/*
 * Sends one authenticated JSON request and turns the answer into raw JSON or an error. The public
 * request functions differ in the statuses they accept, the size limit and the extra headers, and
 * all of them end in sendJSON, which checks status, then media type, then body. No state is kept
 * between calls, so trying again is left to the caller.
 */
#include "backendclient/request.h"

#include <algorithm>
#include <cctype>

#include "backendclient/api_error.h"
#include "common/media_type.h"

namespace nbr::backendclient {

using common::fail;

void setRequestHeaders(transports::Request& request, const std::string& token) {
  request.headers.set("Authorization", "Bearer " + token);
  request.headers.set("Accept", "application/json");
}

bool isJSONMediaType(const transports::Response& response) {
  auto contentType = response.headers().get("Content-Type");
  // A missing or unparsable header counts as not JSON. "application/json; charset=utf-8" passes,
  // "application/problem+json" does not.
  if (!contentType) return false;
  auto parsed = common::parseMediaType(*contentType);
  return parsed && parsed->type == "application/json";
}

namespace {

common::Status sendJSON(const common::ContextPtr& ctx, transports::HttpClient& client, const std::string& method,
                        const std::string& url, const std::string& token, const std::optional<common::Json>& body,
                        ResultTarget target, size_t limit, const std::vector<int>& accepted,
                        const transports::Headers* extraHeaders) {
  transports::Request request;
  request.method = method;
  request.url = url;
  setRequestHeaders(request, token);
  if (extraHeaders) {
    // Set after the defaults, so a caller can change Accept; Content-Type follows later and is
    // fixed whenever there is a body.
    for (const auto& [name, value] : extraHeaders->fields()) request.headers.set(name, value);
  }
  if (body) {
    request.body = common::encode(*body);
    request.headers.set("Content-Type", "application/json");
  }
  auto response = TRY(client.send(ctx, std::move(request)));
  // The status is checked before the media type, so a refused request reaches decodeAPIError
  // whatever its content type.
  if (std::find(accepted.begin(), accepted.end(), response->status()) == accepted.end())
    return fail(decodeAPIError(*response).toError());
  if (!isJSONMediaType(*response)) return fail("控制接口返回类型无效");
  // Without a target the body is not read, though status and media type have been checked by now.
  if (!target) return {};
  std::string partial;
  // A failed read is not final: if the bytes in partial already hold a complete first JSON value,
  // the call still succeeds.
  auto data = response->readUpTo(limit, &partial);
  auto decoded = common::decodeFirstValue(data ? *data : partial, limit);
  if (!decoded) {
    // The read error comes first as the cause, because the decode error would only describe the
    // cut-off text.
    common::Error cause = data ? decoded.error() : data.error();
    return fail(cause.replaceText("控制接口响应无效"));
  }
  *target = std::move(*decoded);
  return {};
}

}  // namespace

common::Status requestJSONExpected(const common::ContextPtr& ctx, transports::HttpClient& client,
                                   const std::string& method, const std::string& url, const std::string& token,
                                   const std::optional<common::Json>& body, ResultTarget target, int expectedStatus,
                                   const transports::Headers* extraHeaders) {
  return sendJSON(ctx, client, method, url, token, body, target, kResponseLimit, {expectedStatus}, extraHeaders);
}

common::Status requestJSON(const common::ContextPtr& ctx, transports::HttpClient& client, const std::string& method,
                           const std::string& url, const std::string& token, const std::optional<common::Json>& body,
                           ResultTarget target) {
  // Only 200 counts as success here, so even a 204 becomes an error.
  return requestJSONExpected(ctx, client, method, url, token, body, target, 200);
}

common::Status requestJSONLimit(const common::ContextPtr& ctx, transports::HttpClient& client,
                                const std::string& method, const std::string& url, const std::string& token,
                                const std::optional<common::Json>& body, ResultTarget target, size_t limit,
                                const std::vector<int>& acceptedStatuses) {
  return sendJSON(ctx, client, method, url, token, body, target, limit, acceptedStatuses, nullptr);
}

std::string pathEscape(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    // isalnum depends on the C locale, so the c < 0x80 test below keeps the bytes of non-ASCII
    // text escaped. "%" is not in the list: "a/b%" becomes "a%2Fb%25", and text that is already
    // escaped gets escaped again.
    const bool keep = std::isalnum(c) || std::string_view("-_.~$&+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Byte 0xE4 gives 14 and 4, so "%E4". The unsigned loop variable keeps both indexes within 0
      // to 15.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace nbr::backendclient
