// Routes of the log and connection feeds: snapshots, streams and forced disconnection.

#include "control_api.h"
#include "stream_producer.h"
#include "wire_text.h"

namespace nbr::simdaemon {

using Json = nlohmann::ordered_json;

namespace {

// A decimal query parameter, `fallback` when absent; nullopt when malformed.
std::optional<uint64_t> numberParameter(const std::map<std::string, std::string>& query, const std::string& name,
                                        uint64_t fallback) {
  auto it = query.find(name);
  // An empty value counts as absent, so "?after=" gives the fallback and not an error.
  if (it == query.end() || it->second.empty()) return fallback;
  return parseUnsigned(it->second);
}

Reply badParameter(const std::string& name) {
  return errorReply(400, "invalid_request", "参数 " + name + " 无效", Json{{"field", name}});
}

// Gives the epoch, or nullopt after filling `bad` with the reply that the caller must then return.
std::optional<std::string> epochOf(const ApiRequest& r, Reply& bad) {
  auto parsed = routes::jsonBody(r);
  if (auto* reply = std::get_if<Reply>(&parsed)) {
    bad = std::move(*reply);
    return std::nullopt;
  }
  const Json& body = std::get<Json>(parsed);
  auto it = body.find("epoch");
  if (it == body.end() || !it->is_string()) {
    bad = errorReply(400, "invalid_request", "请求缺少连接表标识", Json{{"field", "epoch"}});
    return std::nullopt;
  }
  return it->get<std::string>();
}

Reply epochMismatch() { return errorReply(409, "connection_epoch_mismatch", "连接列表已刷新，请重新加载"); }

}  // namespace

std::optional<Reply> ControlApi::monitorRoutes(const ApiRequest& r, const std::vector<std::string>& path) {
  if (path.size() < 3 || (path[1] != "logs" && path[1] != "connections")) return std::nullopt;
  // For "/v1/logs/stream?after=7" the mark is at 15, so the text from 16 on, "after=7", is parsed.
  // Without a mark, npos + 1 wraps to 0 and the whole target is parsed as a query, which is why
  // the next line clears the result.
  auto query = queryParameters(std::string_view(r.target).substr(std::min(r.target.size(), r.target.find('?') + 1)));
  if (r.target.find('?') == std::string::npos) query.clear();

  if (path[1] == "logs" && path.size() == 3 && (path[2] == "snapshot" || path[2] == "stream")) {
    if (r.method != "GET") return routes::methodNotAllowed(r.method, "GET");
    // Shared by both log routes: the snapshot takes it as the cursor to read on from, the stream
    // as its starting point.
    auto after = numberParameter(query, "after", 0);
    if (!after) return badParameter("after");
    if (path[2] == "stream") {
      Reply reply;
      reply.contentType = "application/x-ndjson";
      reply.stream = std::make_shared<LogStreamProducer>(logs_, *after, streamFaults_, heartbeatMs_);
      return reply;
    }
    auto limit = numberParameter(query, "limit", 200);
    // Zero is refused, while a limit above 5000 is quietly lowered to 5000 below.
    if (!limit || *limit == 0) return badParameter("limit");
    LogRing::Batch batch = logs_.after(*after, std::min<uint64_t>(*limit, 5000), SIZE_MAX);
    std::string entries = "[";
    // The entries are JSON text already, so they are joined as they are. The comma goes before
    // every entry but the first.
    for (size_t i = 0; i < batch.entries.size(); ++i) entries += (i ? "," : "") + batch.entries[i].second;
    entries += "]";
    // The cursor for the client's next request. With entries it is that of the last one. An empty
    // batch with a gap moves it to just before the earliest entry: after=5 and earliest=40 give
    // 39. Otherwise it stays where it was. The test for earliest > 0 keeps the unsigned
    // subtraction from wrapping.
    uint64_t next = batch.entries.empty() ? (batch.gap && batch.earliest > 0 ? batch.earliest - 1 : *after)
                                          : batch.entries.back().first;
    Reply reply;
    reply.body = "{\"entries\":" + entries + ",\"earliestCursor\":" + std::to_string(batch.earliest) +
                 ",\"latestCursor\":" + std::to_string(batch.latest) + ",\"nextCursor\":" + std::to_string(next) +
                 ",\"gap\":" + (batch.gap ? "true" : "false") + "}";
    return reply;
  }
  if (path[1] != "connections") return std::nullopt;

  if (path.size() == 3 && path[2] == "snapshot") {
    if (r.method != "GET") return routes::methodNotAllowed(r.method, "GET");
    Reply reply;
    reply.body = connections_.snapshotJson();
    return reply;
  }
  if (path.size() == 3 && path[2] == "stream") {
    if (r.method != "GET") return routes::methodNotAllowed(r.method, "GET");
    auto after = numberParameter(query, "after", 0);
    if (!after) return badParameter("after");
    Reply reply;
    reply.contentType = "application/x-ndjson";
    reply.stream = std::make_shared<ConnectionStreamProducer>(connections_, *after, streamFaults_, heartbeatMs_);
    return reply;
  }
  if (path.size() == 3 && path[2] == "disconnect-all") {
    if (r.method != "POST") return routes::methodNotAllowed(r.method, "POST");
    Reply bad;
    auto epoch = epochOf(r, bad);
    if (!epoch) return bad;
    // The epoch ties the request to the connection table the client has seen. If the table was
    // renewed since, nothing is closed.
    if (*epoch != connections_.totals().epoch) return epochMismatch();
    std::string sessions = "[";
    size_t accepted = 0;
    for (const std::string& id : connections_.activeIds()) {
      // A connection that cannot be closed any more yields no text and is left out. With three ids
      // of which the second is gone, the list holds two sessions and `accepted` is 2; its old
      // value also decides on the comma.
      if (auto text = connections_.close(id)) {
        sessions += (accepted++ ? "," : "") + *text;
      }
    }
    sessions += "]";
    logs_.append("info", "proxy", "connections.disconnect_all", "已强制断开全部连接", Json{{"accepted", accepted}});
    Reply reply;
    reply.status = 202;
    // With no connection to close this is still a 202, with `accepted` 0 and an empty list. The
    // untracked count is read after the closing.
    reply.body = "{\"accepted\":" + std::to_string(accepted) + ",\"sessions\":" + sessions +
                 ",\"untrackedActive\":" + std::to_string(connections_.totals().untrackedActive) + "}";
    return reply;
  }
  if (path.size() == 4 && path[3] == "disconnect") {
    if (r.method != "POST") return routes::methodNotAllowed(r.method, "POST");
    Reply bad;
    auto epoch = epochOf(r, bad);
    if (!epoch) return bad;
    if (*epoch != connections_.totals().epoch) return epochMismatch();
    // path[2] is the connection id. Only a connection that was really closed is logged; any other
    // gives the 404.
    auto text = connections_.close(path[2]);
    if (!text) return errorReply(404, "connection_not_found", "连接不存在或已结束");
    logs_.append("info", "proxy", "connections.disconnect", "已强制断开连接", Json{{"id", path[2]}});
    Reply reply;
    reply.body = "{\"session\":" + *text + "}";
    return reply;
  }
  return std::nullopt;
}

}  // namespace nbr::simdaemon
