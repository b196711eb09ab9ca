/*
 * Client calls that force connections closed and that fetch one-shot snapshots of connections and
 * logs. Each hands withControl a callback that receives a base URL and token, sends one request
 * and decodes the answer into a record local to the call. The two disconnect calls fold an error
 * into the ok flag and message of the record they return. The two snapshot calls pass the error on
 * through TRY and return the record only after a successful request.
 */
#include "backendclient/operation_support.h"

namespace nbr::backendclient {

using common::fieldList;
using common::Json;
using common::jsonField;
using transports::HttpClient;

namespace {

constexpr size_t kDisconnectLimit = 1 << 20;
// 16 << 20 is 16777216, sixteen times the limit for a single disconnect, since this answer can
// carry a whole list of sessions.
constexpr size_t kDisconnectAllLimit = 16 << 20;
constexpr size_t kConnectionSnapshotLimit = 16 << 20;

struct EpochBody {
  std::string epoch;
  static constexpr auto jsonFields() { return fieldList(jsonField("epoch", &EpochBody::epoch)); }
};
NBR_JSON_RECORD(EpochBody)

struct SessionAnswer {
  ForwardConnection session;
  static constexpr auto jsonFields() { return fieldList(jsonField("session", &SessionAnswer::session)); }
};
NBR_JSON_RECORD(SessionAnswer)

struct DisconnectAllAnswer {
  int64_t accepted = 0;
  // Stays unset when the answer has no list, and is handed on that way, so a caller can tell that
  // from an empty list.
  std::optional<std::vector<ForwardConnection>> sessions;
  int64_t untrackedActive = 0;
  static constexpr auto jsonFields() {
    using R = DisconnectAllAnswer;
    return fieldList(jsonField("accepted", &R::accepted), jsonField("sessions", &R::sessions),
                     jsonField("untrackedActive", &R::untrackedActive));
  }
};
NBR_JSON_RECORD(DisconnectAllAnswer)

}  // namespace

ConnectionDisconnectResult Client::DisconnectConnection(const Ctx& ctx, const std::string& policy,
                                                        const std::string& epoch,
                                                        const std::string& connectionID) const {
  ConnectionDisconnectResult result;
  SessionAnswer answer;
  // Built once outside the callback, so a further attempt by withControl sends the same epoch.
  const Json body = toJson(EpochBody{epoch});
  // The ID becomes one path segment; unescaped, a slash in it would address another endpoint.
  const std::string path = "/v1/connections/" + pathEscape(connectionID) + "/disconnect";
  auto done = withControl(
      ctx, policy, [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
        // 200 and 202 both count as success here, while disconnect-all takes 202 alone.
        return requestRecordLimit(ctx, http, "POST", base + path, token, body, answer, kDisconnectLimit, {200, 202});
      });
  if (!done) {
    detail::setFailure(result, done.error());
    return result;
  }
  result.ok = true;
  // The text says the request was issued, not that the connection is gone: a 202 only means
  // accepted.
  result.message = "已发出强制断开请求";
  result.session = std::move(answer.session);
  return result;
}

ConnectionDisconnectAllResult Client::DisconnectAllConnections(const Ctx& ctx, const std::string& policy,
                                                               const std::string& epoch) const {
  ConnectionDisconnectAllResult result;
  DisconnectAllAnswer answer;
  const Json body = toJson(EpochBody{epoch});
  auto done = withControl(ctx, policy,
                          [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
                            return requestRecordLimit(ctx, http, "POST", base + "/v1/connections/disconnect-all", token,
                                                      body, answer, kDisconnectAllLimit, {202});
                          });
  if (!done) {
    detail::setFailure(result, done.error());
    return result;
  }
  result.ok = true;
  result.message = "已发出全部断开请求";
  result.accepted = answer.accepted;
  result.sessions = std::move(answer.sessions);
  result.untrackedActive = answer.untrackedActive;
  return result;
}

common::Result<ConnectionSnapshot> Client::GetConnectionSnapshot(const Ctx& ctx, const std::string& policy) const {
  ConnectionSnapshot snapshot;
  // TRY returns on an error, so a partly filled snapshot does not reach the caller.
  TRY(withControl(ctx, policy,
                  [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
                    return requestRecordLimit(ctx, http, "GET", base + "/v1/connections/snapshot", token, std::nullopt,
                                              snapshot, kConnectionSnapshotLimit, {200});
                  }));
  return snapshot;
}

common::Result<LogSnapshot> Client::GetLogSnapshot(const Ctx& ctx, const std::string& policy, uint64_t after,
                                                   uint64_t limit) const {
  LogSnapshot snapshot;
  // Both numbers are sent even when zero: after 0 and limit 100 give "?after=0&limit=100".
  const std::string path = "/v1/logs/snapshot?after=" + std::to_string(after) + "&limit=" + std::to_string(limit);
  TRY(withControl(ctx, policy,
                  [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
                    return requestRecord(ctx, http, "GET", base + path, token, std::nullopt, snapshot);
                  }));
  return snapshot;
}

}  // namespace nbr::backendclient
