#include "backendclient/log_line_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "line_mutations.h"

namespace nbr::backendclient {
namespace {

// `levels` arrays inside each other.
std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The decoder must accept and refuse exactly what decoding the parsed document does, and give
// the same event.
TEST(LogLineDecoderTest, AgreesWithTheDocumentDecoder) {
  const std::string lines[] = {
      R"({"type":"log","entry":{"cursor":7,"time":"t","level":"info","component":"engine","event":"e","message":"m","fields":{"host":"a","n":[1,{"x":null}],"f":1.5,"neg":-3,"ok":true},"operationId":"op-1"},"cursor":7})",
      R"({"type":"heartbeat","time":"2026-12-15T10:00:00Z"})",
      R"({"type":"gap","earliestCursor":18446744073709551615})",
      // Fields are an object or nothing.
      R"({"type":"log","entry":{"cursor":1,"fields":"plain"},"cursor":1})",
      R"({"type":"log","entry":{"cursor":1,"fields":[1,2,3]},"cursor":1})",
      R"({"type":"log","entry":{"cursor":1,"fields":7},"cursor":1})",
      R"({"type":"log","entry":{"cursor":1,"fields":true},"cursor":1})",
      R"({"type":"log","entry":{"cursor":1,"fields":{"a":1},"fields":[]},"cursor":1})",
      R"({"type":"log","entry":{"cursor":1,"fields":[],"fields":{"a":1}},"cursor":1})",
      R"({"type":"log","entry":{"cursor":1,"fields":{"a":1},"fields":null},"cursor":1})",
      // At most 64 levels, wherever they are.
      R"({"type":"log","entry":{"cursor":1,"fields":{"a":)" + nested(61) + "}}}",
      R"({"type":"log","entry":{"cursor":1,"fields":{"a":)" + nested(62) + "}}}",
      R"({"type":"log","unknown":)" + nested(63) + "}",
      R"({"type":"log","unknown":)" + nested(64) + "}",
      R"({"type":"log","entry":{"cursor":1,"fields":null,"message":null},"cursor":null})",
      R"({"type":"log","entry":null})",
      R"({"type":"log","extra":{"deep":[{"a":[1,2,{"b":"c"}]}]},"entry":{"unknown":{"x":[1]},"cursor":2},"cursor":2})",
      R"({"type":"log","type":"gap"})",
      R"({"type":5,"type":"log"})",
      R"({"entry":{"cursor":-1},"entry":{"cursor":3}})",
      R"({"entry":{"cursor":-1},"entry":null})",
      R"({"fields":{"a":1}})",
      R"({"cursor":-1})",
      R"({"cursor":1.0})",
      R"({"cursor":1e3})",
      R"({"cursor":18446744073709551616})",
      R"({"cursor":"7"})",
      R"({"cursor":[7]})",
      R"({"type":{"a":1}})",
      R"({"type":true})",
      R"({"entry":"x"})",
      R"({"entry":[1]})",
      R"({"entry":{"level":7}})",
      R"({"entry":{"time":{"t":1}}})",
      R"({"entry":{"operationId":[]}})",
      R"(null)",
      R"("log")",
      R"(7)",
      R"([{"type":"log"}])",
      R"({})",
      "",
      "   ",
      R"({"type":"log")",
      R"({"type":"log"} x)",
      R"({"type":"log",})",
      "{\"type\":\"lo\xff\"}",
      R"({"type":"\u00e9\ud83d\ude00"})",
  };
  int accepted = 0, refused = 0;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.substr(0, 200));
    LogStreamEvent viaDocument;
    bool documentOk = false;
    auto json = common::decodeValue(line);
    if (json) {
      try {
        documentOk = common::decodeRecord(*json, viaDocument).has_value();
      } catch (const common::Json::exception&) {
      }
    }
    LogStreamEvent direct;
    bool directOk = decodeLogStreamLine(line, direct);
    ASSERT_EQ(directOk, documentOk);
    ++(documentOk ? accepted : refused);
    if (documentOk) {
      EXPECT_EQ(toJson(direct).dump(), toJson(viaDocument).dump());
      EXPECT_EQ(direct.entry.has_value(), viaDocument.entry.has_value());
      if (direct.entry) {
        EXPECT_EQ(direct.entry->fields.dump(), viaDocument.entry->fields.dump());
      }
    }
  }
  // The table holds both kinds in number.
  EXPECT_EQ(accepted, 18);
  EXPECT_EQ(refused, 29);
}

TEST(LogLineDecoderTest, FieldsThatAreNoObjectOrTooDeepAreRefused) {
  struct Case {
    std::string line;
    bool ok;
  };
  const Case cases[] = {
      {R"({"type":"log","entry":{"cursor":1,"fields":{"a":[1]}},"cursor":1})", true},
      {R"({"type":"log","entry":{"cursor":1,"fields":null},"cursor":1})", true},
      {R"({"type":"log","entry":{"cursor":1,"fields":"plain"},"cursor":1})", false},
      {R"({"type":"log","entry":{"cursor":1,"fields":[1,2,3]},"cursor":1})", false},
      {R"({"type":"log","entry":{"cursor":1,"fields":{"a":)" + nested(61) + "}}}", true},
      {R"({"type":"log","entry":{"cursor":1,"fields":{"a":)" + nested(62) + "}}}", false},
      // A 1 MiB line of brackets, as a log field and as the whole line.
      {R"({"type":"log","entry":{"cursor":1,"fields":{"a":)" + nested(512 * 1024) + "}}}", false},
      {std::string(1 << 20, '['), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 120));
    LogStreamEvent event;
    EXPECT_EQ(decodeLogStreamLine(c.line, event), c.ok);
  }
}

// Decodes `line` both ways; the two must agree on acceptance and on every field, the entry's
// fields included. Returns acceptance.
bool expectSameAsDocument(const std::string& line) {
  SCOPED_TRACE(line.substr(0, 300));
  LogStreamEvent viaDocument, direct;
  bool documentOk = false;
  if (auto json = common::decodeValue(line)) {
    try {
      documentOk = common::decodeRecord(*json, viaDocument).has_value();
    } catch (const common::Json::exception&) {
    }
  }
  bool directOk = decodeLogStreamLine(line, direct);
  EXPECT_EQ(directOk, documentOk);
  if (documentOk && directOk) {
    EXPECT_EQ(toJson(direct).dump(), toJson(viaDocument).dump());
    EXPECT_EQ(direct.entry.has_value(), viaDocument.entry.has_value());
    if (direct.entry && viaDocument.entry) {
      EXPECT_EQ(direct.entry->fields.dump(), viaDocument.entry->fields.dump());
    }
  }
  return documentOk;
}

// Lines as the simulated daemon writes them (its synthetic forwarding entries, entries with
// fields and an operation, a gap and a heartbeat), then the same lines cut short, with bytes
// changed or dropped, with each member's value swapped for one of another kind, and with each
// member repeated before or after with such a value: both decoders must agree on all of them.
TEST(LogLineDecoderTest, AgreesWithTheDocumentDecoderOnDaemonLinesAndTheirMutations) {
  std::vector<std::string> lines = fixtureLines("log_stream.ndjson");
  ASSERT_GE(lines.size(), 10u);

  const std::string values[] = {"null",
                                "-1",
                                "0",
                                "-0",
                                "1.5",
                                "1e400",
                                "18446744073709551615",
                                "18446744073709551616",
                                "true",
                                R"("")",
                                R"("x\u00e9\ud83d\ude00\n")",
                                "\"\xE4\xBD\xA0\"",
                                "[]",
                                "[1]",
                                "{}",
                                R"({"a":[1,{"b":null}],"c":-2.5e-3,"d":"\u0000"})",
                                R"({"cursor":1,"fields":{"x":1}})",
                                nested(70)};
  const char replacements[] = {'"', '{', '}',  '[', ']', ',', ':',    '-',    '0',
                               '9', 'n', '\\', ' ', '.', 'e', '\xff', '\x01', '\0'};
  std::mt19937 random(21);
  int accepted = 0, refused = 0;
  auto check = [&](const std::string& line) { ++(expectSameAsDocument(line) ? accepted : refused); };

  for (const std::string& line : lines) {
    check(line);
    // At each place one of: cut short, a byte changed, a byte dropped.
    forEachByteMutation(line, line.size(), replacements, random, check);
    // Every member's value, at every level.
    forEachMemberMutation(line, line.size(), values, check);
    if (HasFailure()) break;
  }
  // Both kinds come in number, so neither side of the comparison is idle.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);
}

}  // namespace
}  // namespace nbr::backendclient
