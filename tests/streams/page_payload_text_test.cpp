// The stream bridges write their page payloads as text straight from the records; the page must
// get exactly what the records' documents would have said.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/json_text.h"
#include "frontend/streams/connection_batch.h"
#include "frontend/streams/log_batch.h"

namespace nbr::frontend {
namespace {

using backendclient::ConnectionStreamEvent;
using backendclient::LogEntry;
using backendclient::LogStreamEvent;
using common::Json;

template <typename T>
std::string documentText(const T& record) {
  return toJson(record).dump(-1, ' ', true, Json::error_handler_t::replace);
}

TEST(PagePayloadText, LogBatchesMatchTheirDocument) {
  LogEntry entry;
  entry.cursor = 41;
  entry.time = "2026-12-16T10:51:29.654Z";
  entry.level = "warn";
  entry.component = "dns";
  entry.event = "upstream.slow";
  // Mixes Chinese text, quotes, a newline and the byte 0xff, which is never valid UTF-8, so
  // escaping and replacement are both compared.
  entry.message = "上游 \"慢\" \xff\n";
  entry.fields = Json::parse(R"({"upstream":"h3://dns.example/dns-query","ms":812,"ok":false,"tags":["a",null]})");
  LogStreamEvent log;
  log.type = "log";
  log.entry = entry;
  log.cursor = 41;
  LogStreamEvent plain = log;
  // Null fields with an operation id, the reverse of the entry above.
  plain.entry->fields = Json();
  plain.entry->operationId = "op-7";
  LogStreamEvent reset;
  reset.type = "reset";
  reset.earliestCursor = 3;
  reset.time = "2026-12-16T10:51:30Z";

  LogBatch live{"live", std::vector<LogStreamEvent>{log, plain, reset}, "", "已连接"};
  LogBatch failed{"error", std::nullopt, "backend_unreachable", "无法连接"};
  // A present but empty event list, as opposed to the absent one in `failed`; the two need not
  // give the same text.
  LogBatch empty{"", std::vector<LogStreamEvent>{}, "", ""};
  for (const LogBatch* b : {&live, &failed, &empty}) EXPECT_EQ(common::toJsonText(*b), documentText(*b));
}

TEST(PagePayloadText, ConnectionBatchesFromTheDaemonsLinesMatchTheirDocument) {
  std::ifstream lines(NBR_CONNECTION_LINES);
  ASSERT_TRUE(lines);
  int batches = 0;
  for (std::string line; std::getline(lines, line);) {
    ConnectionStreamEvent event;
    auto json = common::decodeValue(line);
    ASSERT_TRUE(json) << line;
    ASSERT_TRUE(common::decodeRecord(*json, event)) << line;
    ConnectionBatch batch;
    batch.state = "live";
    batch.epoch = event.epoch;
    batch.cursor = event.cursor;
    batch.activeCount = event.activeCount;
    batch.uploadTotalBytes = event.uploadTotalBytes;
    // Either list may be absent from a line; the batch then gets an empty one.
    batch.upserts = event.upserts.value_or(std::vector<backendclient::ForwardConnection>{});
    batch.removed = event.removed.value_or(std::vector<std::string>{});
    EXPECT_EQ(common::toJsonText(batch), documentText(batch)) << line;
    // The download total goes into this record, the upload total into the batch, both under the
    // line's epoch and cursor.
    TrafficTotals totals;
    totals.epoch = event.epoch;
    totals.cursor = event.cursor;
    totals.downloadTotalBytes = event.downloadTotalBytes;
    EXPECT_EQ(common::toJsonText(totals), documentText(totals));
    ++batches;
  }
  // Without this, an empty file would pass with nothing compared.
  EXPECT_GE(batches, 3);
}

}  // namespace
}  // namespace nbr::frontend
