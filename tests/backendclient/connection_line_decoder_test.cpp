#include "backendclient/connection_line_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "line_mutations.h"

namespace nbr::backendclient {
namespace {

// What the stream decoded before: the whole line as a document, then the record from it.
bool decodeViaDocument(std::string_view line, ConnectionStreamEvent& out) {
  auto json = common::decodeValue(line);
  if (!json) return false;
  try {
    return common::decodeRecord(*json, out).has_value();
  } catch (const common::Json::exception&) {
    return false;
  }
}

// Every field, including the difference between an absent list and an empty one, which the
// encoder leaves out alike.
std::string describe(const ConnectionStreamEvent& e) {
  std::string text = toJson(e).dump();
  text += e.upserts ? " upserts" : " no-upserts";
  text += e.removed ? " removed" : " no-removed";
  return text;
}

// Decodes `line` both ways; the two must agree on acceptance and on every field. Returns acceptance.
bool expectSameAsDocument(const std::string& line) {
  SCOPED_TRACE(line.substr(0, 300));
  ConnectionStreamEvent viaDocument, direct;
  bool documentOk = decodeViaDocument(line, viaDocument);
  bool directOk = decodeConnectionStreamLine(line, direct);
  EXPECT_EQ(directOk, documentOk);
  if (documentOk && directOk) {
    EXPECT_EQ(describe(direct), describe(viaDocument));
  }
  return documentOk;
}

std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A session in the daemon's shape with `members` put in front of its own.
std::string session(const std::string& members) {
  return "{" + members + (members.empty() ? "" : ",") +
         R"("id":"tcp/1/000001","kind":"https","state":"active","hostname":"h","target":"1.2.3.4:443",)"
         R"("matchedRules":[{"id":"r","title":"R"}],"matchedRuleCount":1,"sourceAddress":"127.0.0.1:1",)"
         R"("startedAt":"t","uploadBytes":1,"downloadBytes":2,"uploadBytesPerSecond":3,"downloadBytesPerSecond":4})";
}

TEST(ConnectionLineDecoderTest, AcceptsAndRefusesAsTheDocumentDecoder) {
  struct Case {
    std::string line;
    bool ok;
  };
  const Case cases[] = {
      {R"({"type":"update","epoch":"e","cursor":3,"upserts":[)" + session("") + R"(],"removed":["a","b"]})", true},
      {"null", true},
      {"{}", true},
      {R"(  {"type":"heartbeat"}  )", true},
      // Another top level, or not JSON at all.
      {R"("update")", false},
      {"7", false},
      {"[]", false},
      {"", false},
      {R"({"type":"update")", false},
      {R"({"type":"update"} {})", false},
      {R"({"type":"update",})", false},
      {"{\"type\":\"up\xff\"}", false},
      {R"({"type":"\ud83d"})", false},
      {R"({"type":"\u00e9\ud83d\ude00\n\"\\"})", true},
      // Unsigned and signed counters, at and past their ends.
      {R"({"cursor":18446744073709551615,"activeCount":9223372036854775807})", true},
      {R"({"activeCount":-9223372036854775808})", true},
      {R"({"cursor":18446744073709551616})", false},
      {R"({"activeCount":9223372036854775808})", false},
      {R"({"cursor":-1})", false},
      {R"({"cursor":-0})", true},
      {R"({"cursor":1.0})", false},
      {R"({"cursor":1e2})", false},
      {R"({"cursor":1e400})", false},
      {R"({"cursor":"1"})", false},
      {R"({"cursor":true})", false},
      {R"({"type":1})", false},
      {R"({"type":{}})", false},
      {R"({"type":[]})", false},
      {R"({"epoch":null,"cursor":null,"upserts":null,"removed":null})", true},
      // Lists: null items are empty ones, other items of the wrong kind are refused.
      {R"({"upserts":[null,{}]})", true},
      {R"({"upserts":{}})", false},
      {R"({"upserts":"x"})", false},
      {R"({"upserts":[1]})", false},
      {R"({"upserts":[[]]})", false},
      {R"({"removed":[null,"a"]})", true},
      {R"({"removed":[1]})", false},
      {R"({"removed":[{}]})", false},
      {R"({"removed":[[]]})", false},
      {R"({"upserts":[)" + session(R"("endedAt":null)") + "]}", true},
      {R"({"upserts":[)" + session(R"("endedAt":"")") + "]}", true},
      {R"({"upserts":[)" + session(R"("endedAt":5)") + "]}", false},
      {R"({"upserts":[)" + session(R"("unknown":{"a":[1,{"b":null}]})") + "]}", true},
      {R"({"upserts":[{"matchedRules":[null,{"id":"a"}],"matchedRuleCount":-5}]})", true},
      {R"({"upserts":[{"matchedRules":[{"id":1}]}]})", false},
      {R"({"upserts":[{"matchedRules":[{"title":[]}]}]})", false},
      {R"({"upserts":[{"matchedRules":[[]]}]})", false},
      {R"({"upserts":[{"matchedRules":[7]}]})", false},
      {R"({"upserts":[{"matchedRules":{}}]})", false},
      {R"({"upserts":[{"matchedRuleCount":9223372036854775808}]})", false},
      {R"({"upserts":[{"uploadBytes":-1}]})", false},
      {R"({"upserts":[{"id":{}}]})", false},
      // The last occurrence of a key decides, in every object.
      {R"({"type":"a","type":"b"})", true},
      {R"({"type":5,"type":"b"})", true},
      {R"({"type":"b","type":5})", false},
      {R"({"type":"b","type":null})", true},
      {R"({"upserts":[1],"upserts":[]})", true},
      {R"({"upserts":[],"upserts":[1]})", false},
      {R"({"upserts":[{"id":1}],"upserts":null})", true},
      {R"({"removed":[1],"removed":["a"]})", true},
      {R"({"upserts":[{"id":1,"id":"a"}]})", true},
      {R"({"upserts":[{"matchedRules":[{"id":1}],"matchedRules":null}]})", true},
      {R"({"upserts":[{"matchedRules":[{"id":1,"id":"x"}]}]})", true},
      {R"({"upserts":[{"matchedRules":[],"matchedRules":[{"id":1}]}]})", false},
      {R"({"upserts":[{"endedAt":"a","endedAt":null}]})", true},
      // At most 64 levels, wherever they are, read or skipped.
      {R"({"unknown":)" + nested(63) + "}", true},
      {R"({"unknown":)" + nested(64) + "}", false},
      {R"({"upserts":[{"matchedRules":[{"x":)" + nested(59) + "}]}]}", true},
      {R"({"upserts":[{"matchedRules":[{"x":)" + nested(60) + "}]}]}", false},
      {R"({"upserts":[{"id":)" + nested(61) + "}]}", false},
      {R"({"upserts":[{"id":)" + nested(62) + "}]}", false},
      {std::string(1 << 20, '['), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 200));
    ConnectionStreamEvent event;
    EXPECT_EQ(decodeConnectionStreamLine(c.line, event), c.ok);
    expectSameAsDocument(c.line);
  }
}

TEST(ConnectionLineDecoderTest, ReadsEveryField) {
  const std::string line =
      R"({"type":"update","epoch":"e-1","trafficGeneration":2,"uploadTotalBytes":3,"downloadTotalBytes":4,)"
      R"("cursor":5,"earliestCursor":6,"activeCount":-7,"recentCount":8,"untrackedActive":9,"upserts":[)" +
      session(R"("endedAt":"end")") + R"(,null],"removed":["x",null],"time":"now"})";
  ConnectionStreamEvent e;
  ASSERT_TRUE(decodeConnectionStreamLine(line, e));
  EXPECT_EQ(e.type, "update");
  EXPECT_EQ(e.epoch, "e-1");
  EXPECT_EQ(e.trafficGeneration, 2u);
  EXPECT_EQ(e.uploadTotalBytes, 3u);
  EXPECT_EQ(e.downloadTotalBytes, 4u);
  EXPECT_EQ(e.cursor, 5u);
  EXPECT_EQ(e.earliestCursor, 6u);
  EXPECT_EQ(e.activeCount, -7);
  EXPECT_EQ(e.recentCount, 8);
  EXPECT_EQ(e.untrackedActive, 9);
  EXPECT_EQ(e.time, "now");
  ASSERT_TRUE(e.removed);
  EXPECT_EQ(*e.removed, (std::vector<std::string>{"x", ""}));
  ASSERT_TRUE(e.upserts);
  ASSERT_EQ(e.upserts->size(), 2u);
  const ForwardConnection& s = e.upserts->front();
  EXPECT_EQ(s.id, "tcp/1/000001");
  EXPECT_EQ(s.kind, "https");
  EXPECT_EQ(s.state, "active");
  EXPECT_EQ(s.hostname, "h");
  EXPECT_EQ(s.target, "1.2.3.4:443");
  ASSERT_TRUE(s.matchedRules);
  ASSERT_EQ(s.matchedRules->size(), 1u);
  EXPECT_EQ(s.matchedRules->front().id, "r");
  EXPECT_EQ(s.matchedRules->front().title, "R");
  EXPECT_EQ(s.matchedRuleCount, 1);
  EXPECT_EQ(s.sourceAddress, "127.0.0.1:1");
  EXPECT_EQ(s.startedAt, "t");
  EXPECT_EQ(s.endedAt, "end");
  EXPECT_EQ(s.uploadBytes, 1u);
  EXPECT_EQ(s.downloadBytes, 2u);
  EXPECT_EQ(s.uploadBytesPerSecond, 3u);
  EXPECT_EQ(s.downloadBytesPerSecond, 4u);
  EXPECT_EQ(e.upserts->back().id, "");
  EXPECT_FALSE(e.upserts->back().matchedRules);
}

// Lines as the simulated daemon writes them, then the same lines cut short, with bytes changed or
// dropped, with each member's value swapped for one of another kind, and with each member
// repeated before or after with such a value: both decoders must agree on all of them.
TEST(ConnectionLineDecoderTest, AgreesWithTheDocumentDecoderOnDaemonLinesAndTheirMutations) {
  std::vector<std::string> lines = fixtureLines("connection_stream.ndjson");
  ASSERT_GE(lines.size(), 7u);

  const std::string values[] = {"null",
                                "-1",
                                "0",
                                "1.5",
                                "18446744073709551615",
                                "9223372036854775808",
                                "-9223372036854775808",
                                "true",
                                R"("")",
                                R"("x\u00e9\ud83d\ude00")",
                                "[]",
                                "[null]",
                                "[1]",
                                R"(["a"])",
                                "[{}]",
                                R"([{"id":"a","title":7}])",
                                "{}",
                                R"({"a":[1,{"b":null}]})",
                                nested(70)};
  const char replacements[] = {'"', '{', '}', '[', ']', ',', ':', '-', '0', '9', 'n', '\\', ' ', '.', 'e', '\xff'};
  std::mt19937 random(21);
  int accepted = 0, refused = 0;
  auto check = [&](const std::string& line) { ++(expectSameAsDocument(line) ? accepted : refused); };

  for (const std::string& line : lines) {
    check(line);
    const size_t reach = std::min<size_t>(line.size(), 1200);
    // At each place one of: cut short, a byte changed, a byte dropped.
    forEachByteMutation(line, reach, replacements, random, check);
    // Every member's value, at every level. The first sessions hold every shape; later ones
    // repeat them.
    forEachMemberMutation(line, reach, values, check);
    if (HasFailure()) break;
  }
  // Both kinds come in number, so neither side of the comparison is idle.
  EXPECT_GT(accepted, 5000);
  EXPECT_GT(refused, 5000);
}

}  // namespace
}  // namespace nbr::backendclient
