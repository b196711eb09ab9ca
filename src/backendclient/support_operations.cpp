/*
 * Runs three requests against the control interface: a test of DNS upstream settings, a fetch of
 * the pending support page and a report that a page was opened. Each hands a lambda to
 * withControl, which supplies the HTTP client, base address and token for it. The DNS test folds a
 * failure into its result record, while the support calls return the error itself and use the
 * fixed policy "auto".
 */
#include "backendclient/operation_support.h"

namespace nbr::backendclient {

using common::fieldList;
using common::Json;
using common::jsonField;
using transports::HttpClient;

namespace {

struct SupportOpenedBody {
  uint64_t id = 0;
  static constexpr auto jsonFields() { return fieldList(jsonField("id", &SupportOpenedBody::id)); }
};
NBR_JSON_RECORD(SupportOpenedBody)

}  // namespace

DNSUpstreamTestResult Client::TestDNSUpstreams(const Ctx& ctx, const std::string& policy,
                                               const DNSUpstreamSettings& settings) const {
  DNSUpstreamTestResult result;
  // The upstream settings as written in the settings document, without their enabled switch.
  Json body = toJson(settings);
  // Works on the JSON copy, so the caller's settings keep their switch.
  body.erase("enabled");
  auto done = withControl(
      ctx, policy, [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
        detail::liftTimeLimit(http);
        return requestRecord(ctx, http, "POST", base + "/v1/dns/upstreams/test", token, body, result);
      });
  if (!done) {
    // The request was given result to fill, so it is reset before the failure is recorded; the
    // other order would wipe the error again.
    result = DNSUpstreamTestResult{};
    detail::setFailure(result, done.error());
    // find gives null when the error holds no APIError, and field and line then keep their
    // defaults.
    if (const APIError* api = done.error().find<APIError>()) {
      result.field = api->Field;
      result.line = api->Line;
    }
    return result;
  }
  result.ok = true;
  return result;
}

common::Result<SupportPage> Client::PendingSupportPage(const Ctx& ctx) const {
  SupportPage page;
  // TRY leaves with the error at once, so a page is returned only after a successful request.
  TRY(withControl(ctx, "auto",
                  [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
                    return requestRecord(ctx, http, "GET", base + "/v1/support/pending", token, std::nullopt, page);
                  }));
  return page;
}

common::Status Client::CompleteSupportPage(const Ctx& ctx, uint64_t id) const {
  const Json body = toJson(SupportOpenedBody{id});
  return withControl(ctx, "auto",
                     [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
                       Json answer;
                       TRY(requestJSON(ctx, http, "POST", base + "/v1/support/opened", token, body, &answer));
                       // Only the kind of answer is checked, not its content: {} passes, [] is an
                       // error.
                       if (!answer.is_object()) return common::fail("控制接口响应无效");
                       return common::Status{};
                     });
}

}  // namespace nbr::backendclient
