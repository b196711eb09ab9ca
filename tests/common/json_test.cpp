/*
 * Holds the JSON decoding and encoding helpers to exact results. A record with plain, optional and
 * list fields goes through decode(), which parses one value from text, hands it to the field
 * readers and returns the filled record or the first error. Other cases call the parsers and the
 * omit helpers directly and compare the encoded text, so field order and number spelling count
 * too.
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace nbr::common {
namespace {

struct Inner {
  std::string name;
};
Status fromJson(const Json& j, Inner& out) { return readField(j, "name", out.name); }
Json toJson(const Inner& v) { return Json{{"name", v.name}}; }

struct Record {
  uint64_t revision = 0;
  uint32_t small = 0;
  int count = 0;
  // A default that is not empty, so a test can tell a field that was left alone from one that was
  // reset.
  std::string text = "keep";
  std::optional<bool> flag;
  std::optional<std::vector<Inner>> items;
};
Status fromJson(const Json& j, Record& out) {
  TRY(readField(j, "revision", out.revision));
  TRY(readField(j, "small", out.small));
  TRY(readField(j, "count", out.count));
  TRY(readField(j, "text", out.text));
  TRY(readField(j, "flag", out.flag));
  TRY(readField(j, "items", out.items));
  return {};
}

Result<Record> decode(std::string_view text) {
  // 1 << 20 is a limit of 1 MiB, far above the short texts passed here, so a refusal comes from
  // the content.
  Json j = TRY(decodeFirstValue(text, 1 << 20));
  Record r;
  TRY(decodeRecord(j, r));
  return r;
}

TEST(JsonTest, DecodesExactUnsigned64AndKeepsAbsentOrNullFields) {
  // 18446744073709551615 is 2^64 - 1; a detour through a double would round it to 2^64.
  auto r = decode(R"({"revision":18446744073709551615,"text":null,"unknown":[1,2],"flag":false})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->revision, 18446744073709551615ull);
  EXPECT_EQ(r->text, "keep");
  EXPECT_EQ(r->flag, std::optional<bool>(false));
  EXPECT_FALSE(r->items);
  EXPECT_FALSE(decode(R"({"flag":null})")->flag.has_value());
}

TEST(JsonTest, RefusesWrongTypesAndOutOfRangeNumbers) {
  // 4294967296 is 2^32 and 2147483648 is 2^31, each one past the largest value its field can hold.
  // The accepted limits are checked after the loop.
  for (const char* bad : {R"({"small":4294967296})", R"({"revision":-1})", R"({"count":2147483648})",
                          R"({"revision":1.5})", R"({"text":5})", R"({"items":{}})", R"({"flag":"yes"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode(bad));
  }
  EXPECT_EQ(decode(R"({"small":4294967295})")->small, 4294967295u);
  EXPECT_EQ(decode(R"({"count":-2147483648})")->count, -2147483648);
}

TEST(JsonTest, FirstValueOnlyWithinTheByteLimit) {
  EXPECT_EQ(decodeFirstValue(R"({"a":1} trailing {"b":2})", 100)->dump(), R"({"a":1})");
  // The object is 7 bytes long, so a limit of 6 drops its closing brace.
  EXPECT_FALSE(decodeFirstValue(R"({"a":1})", 6));  // cut short by the limit
  EXPECT_FALSE(decodeFirstValue("", 10));
  EXPECT_FALSE(decodeFirstValue(R"({"a":)", 100));
}

// Daemon JSON nested deeper than 64 levels is refused while parsing: writing such a value out
// again (to the page) would recurse once per level and could exhaust the stack.
TEST(JsonTest, NestingDeeperThan64IsRefused) {
  const auto arrays = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  std::string objects64;
  // 63 wrappers around the innermost {} make 64 levels.
  for (int i = 0; i < 63; ++i) objects64 += R"({"a":)";
  objects64 += "{}" + std::string(63, '}');
  const size_t big = 512 * 1024;  // a 1 MiB line
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"64 arrays", arrays(64), true},
      {"65 arrays", arrays(65), false},
      {"64 objects", objects64, true},
      {"65 objects", R"({"a":)" + objects64 + "}", false},
      {"64 levels after a sibling", "[1,[2]," + arrays(63) + "]", true},
      {"65 levels inside an object", R"({"x":[)" + arrays(63) + "]}", false},
      {"1 MiB of nesting", arrays(big), false},
      {"1 MiB of opening brackets", std::string(2 * big, '['), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 4 MiB limit is above the longest text, which is 1 MiB, so depth and not length decides
    // in both decoders.
    for (auto decoded : {decodeFirstValue(c.text, 4 << 20), decodeValue(c.text)}) {
      EXPECT_EQ(decoded.has_value(), c.ok);
      // What is accepted can be written out again.
      if (decoded) {
        EXPECT_EQ(encode(*decoded), c.text);
      }
    }
  }
}

TEST(JsonTest, NullListIsKeptApartFromEmptyListAndOmissionRules) {
  Json j = Json::object();
  std::optional<std::vector<Inner>> never;
  std::optional<std::vector<Inner>> empty = std::vector<Inner>{};
  j["never"] = toJsonValue(never);
  j["empty"] = toJsonValue(empty);
  putOmitEmpty(j, "blank", "");
  putOmitEmpty(j, "word", "x");
  putOmitZero(j, "zero", uint64_t{0});
  putOmitZero(j, "big", uint64_t{18446744073709551615ull});
  putOptional(j, "unset", std::optional<std::string>{});
  putOptional(j, "set", std::optional<Inner>{Inner{"n"}});
  // The fields stand in insertion order, not sorted by name, so Json has to keep that order.
  EXPECT_EQ(encode(j), R"({"never":null,"empty":[],"word":"x","big":18446744073709551615,"set":{"name":"n"}})");
}

}  // namespace
}  // namespace nbr::common
