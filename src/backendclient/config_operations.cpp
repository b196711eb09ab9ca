/*
 * Carries the settings and CDN benchmark operations over withControl. An operation keeps its
 * answer record outside the request lambda, lets requestRecord fill it, and moves it into the
 * result only after success. Writes that quote a revision report failure through setWriteFailure,
 * which can add the daemon's current document; the others use detail::setFailure alone. JSON
 * bodies are built once, ahead of the lambda, because withControl may run it again on the next
 * transport.
 */
#include <fmt/format.h>

#include "backendclient/operation_support.h"
#include "common/error_codes.h"

namespace nbr::backendclient {

using common::fieldList;
using common::Json;
using common::jsonField;
using transports::HttpClient;

namespace {

// Filled by position as {revision, settings, provider}, so the member order matters as much as the
// key names.
struct BenchmarkRequest {
  uint64_t revision = 0;
  Settings settings;
  std::string provider;
  static constexpr auto jsonFields() {
    using R = BenchmarkRequest;
    // An empty provider is left out of the body, so a call from BenchmarkCDN sends only revision
    // and settings.
    return fieldList(jsonField("revision", &R::revision), jsonField("settings", &R::settings),
                     jsonField("provider", &R::provider, common::Omit::Empty));
  }
};
NBR_JSON_RECORD(BenchmarkRequest)

struct BenchmarkAnswer {
  ConfigDocument config;
  // Optional lists let an absent list stay distinct from an empty one on the way to the result,
  // though the message counts both as zero.
  std::optional<std::vector<CDNBenchmark>> results;
  std::optional<std::vector<CDNBenchmarkFailure>> failures;
  static constexpr auto jsonFields() {
    using R = BenchmarkAnswer;
    return fieldList(jsonField("config", &R::config), jsonField("results", &R::results),
                     jsonField("failures", &R::failures));
  }
};
NBR_JSON_RECORD(BenchmarkAnswer)

struct ProgressAnswer {
  CDNBenchmarkProgress progress;
  static constexpr auto jsonFields() { return fieldList(jsonField("progress", &ProgressAnswer::progress)); }
};
NBR_JSON_RECORD(ProgressAnswer)

// A failed write: a revision conflict carries the daemon's current document.
template <typename R>
void setWriteFailure(R& result, const common::Error& error) {
  // The common failure fields come first; the conflict details are then added on top.
  detail::setFailure(result, error);
  // find gives null when the error holds no APIError, and conflict then stays unset.
  if (const APIError* api = error.find<APIError>(); api && api->Code == errc::ConfigRevisionConflict) {
    result.conflict = true;
    // A conflict may arrive without a document; result.config then keeps its default value, so
    // conflict alone does not prove that config is filled.
    if (api->CurrentConfig) result.config = *api->CurrentConfig;
  }
}

}  // namespace

ConfigResult Client::GetConfig(const Ctx& ctx, const std::string& policy) const {
  ConfigResult result;
  detail::ConfigAnswer answer;
  auto done = withControl(ctx, policy,
                          [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
                            return requestRecord(ctx, http, "GET", base + "/v1/config", token, std::nullopt, answer);
                          });
  if (!done) {
    detail::setFailure(result, done.error());
    return result;
  }
  result.ok = true;
  result.message = "配置已加载";
  result.config = std::move(answer.config);
  return result;
}

ConfigResult Client::UpdateConfig(const Ctx& ctx, const std::string& policy, uint64_t revision,
                                  const Settings& settings) const {
  ConfigResult result;
  detail::ConfigAnswer answer;
  // The revision travels with the settings so that the daemon can refuse the write with
  // ConfigRevisionConflict, which setWriteFailure picks out below.
  const Json body = toJson(detail::ConfigWrite{revision, settings});
  auto done = withControl(ctx, policy,
                          [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
                            return requestRecord(ctx, http, "PATCH", base + "/v1/config", token, body, answer);
                          });
  if (!done) {
    setWriteFailure(result, done.error());
    return result;
  }
  result.ok = true;
  result.message = "配置已保存";
  result.config = std::move(answer.config);
  return result;
}

ConfigResult Client::ResetConfig(const Ctx& ctx, const std::string& policy) const {
  ConfigResult result;
  detail::ConfigAnswer answer;
  auto done = withControl(ctx, policy,
                          [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
                            // Set inside the lambda because each candidate brings its own client,
                            // built with the configured timeout; a limit set once outside would
                            // not reach the second one.
                            http.setTimeout(detail::kResetConfigLimit);
                            return requestRecord(ctx, http, "DELETE", base + "/v1/config", token, std::nullopt, answer);
                          });
  if (!done) {
    // No revision is sent here, so there is no conflict to unpack.
    detail::setFailure(result, done.error());
    return result;
  }
  result.ok = true;
  // The daemon's own wording wins; the fixed text stands in only when the answer has none.
  result.message = answer.message.empty() ? "config.json 及其备份已删除，当前配置已恢复默认值" : answer.message;
  result.config = std::move(answer.config);
  return result;
}

CDNBenchmarkResult Client::BenchmarkCDN(const Ctx& ctx, const std::string& policy, uint64_t revision,
                                        const Settings& settings) const {
  // The empty provider makes this a benchmark that names no single provider, with the same
  // conflict and message handling.
  return BenchmarkCDNProvider(ctx, policy, revision, settings, "");
}

CDNBenchmarkResult Client::BenchmarkCDNProvider(const Ctx& ctx, const std::string& policy, uint64_t revision,
                                                const Settings& settings, const std::string& provider) const {
  CDNBenchmarkResult result;
  BenchmarkAnswer answer;
  const Json body = toJson(BenchmarkRequest{revision, settings, provider});
  auto done = withControl(ctx, policy,
                          [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
                            // The client arrives with the configured whole-request limit, two
                            // seconds by default, which would otherwise cut the benchmark short.
                            detail::liftTimeLimit(http);
                            return requestRecord(ctx, http, "POST", base + "/v1/cdn/benchmark", token, body, answer);
                          });
  if (!done) {
    setWriteFailure(result, done.error());
    return result;
  }
  // Both counts are taken before the lists are moved into the result. With 3 results and 1 failure
  // the message reports 3 groups updated and adds that 1 kept its old result; with no failures the
  // second part is dropped.
  const size_t updated = answer.results ? answer.results->size() : 0;
  const size_t kept = answer.failures ? answer.failures->size() : 0;
  result.ok = true;
  result.message = fmt::format("CDN 优选完成：{} 个测速分组已更新", updated);
  if (kept > 0) result.message += fmt::format("，{} 个分组保留原结果", kept);
  result.config = std::move(answer.config);
  result.results = std::move(answer.results);
  result.failures = std::move(answer.failures);
  return result;
}

CDNBenchmarkProgressResult Client::GetCDNBenchmarkProgress(const Ctx& ctx, const std::string& policy) const {
  CDNBenchmarkProgressResult result;
  ProgressAnswer answer;
  // A separate request from the benchmark itself, and one that keeps the configured time limit, so
  // a progress query cannot wait as long as the run it asks about.
  auto done = withControl(
      ctx, policy, [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
        return requestRecord(ctx, http, "GET", base + "/v1/cdn/benchmark/progress", token, std::nullopt, answer);
      });
  if (!done) {
    detail::setFailure(result, done.error());
    return result;
  }
  result.ok = true;
  // Success sets no message here, unlike the other operations; the progress record is the whole
  // answer.
  result.progress = std::move(answer.progress);
  return result;
}

}  // namespace nbr::backendclient
