/*
 * Checks that toJsonText writes, byte for byte, the same text as building a Json document from the
 * value and dumping it. documentText() is the reference path and runs through toJsonValue. The
 * inputs are strings that are hard to escape and records with nested, optional, map and free-form
 * fields, some of them left out when empty.
 */
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nbr::common {
namespace {

// What the page has always received: the document of the value, dumped in the page's form.
template <typename T>
std::string documentText(const T& value) {
  // The -1 asks for no indentation, true escapes everything outside ASCII, and replace puts U+FFFD
  // in place of invalid UTF-8, where the default handler would throw.
  return toJsonValue(value).dump(-1, ' ', true, Json::error_handler_t::replace);
}

// A literal's bytes, NUL characters included.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
  // N counts the literal's closing NUL, so N - 1 drops that one and keeps those inside. Building
  // the string from a plain pointer would stop at the first NUL.
  return std::string(literal, N - 1);
}

struct Inner {
  std::string name;
  int64_t count = 0;
  static constexpr auto jsonFields() {
    return fieldList(jsonField("name", &Inner::name), jsonField("count", &Inner::count, Omit::Empty));
  }
};
NBR_JSON_RECORD(Inner)

struct Outer {
  std::string text;
  bool flag = false;
  uint64_t big = 0;
  int32_t small = 0;
  double ratio = 0;
  Json free;
  std::optional<Inner> inner;
  std::optional<std::vector<Inner>> list;
  std::vector<std::string> words;
  std::map<std::string, int> counts;
  std::optional<std::map<std::string, Inner>> named;
  std::string omitted;
  static constexpr auto jsonFields() {
    using R = Outer;
    return std::tuple{jsonField("text", &R::text),
                      jsonField("flag", &R::flag),
                      jsonField("big", &R::big),
                      jsonField("small", &R::small, Omit::Empty),
                      jsonField("ratio", &R::ratio),
                      jsonField("free", &R::free, Omit::Empty),
                      jsonField("inner", &R::inner),
                      jsonField("list", &R::list, Omit::Empty),
                      jsonField("words", &R::words),
                      jsonField("counts", &R::counts, Omit::Empty),
                      jsonField("named", &R::named, Omit::Empty),
                      jsonField("omitted", &R::omitted, Omit::Empty)};
  }
};
NBR_JSON_RECORD(Outer)

TEST(JsonText, StringsAreEscapedAsInTheDocument) {
  const std::vector<std::string> strings = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      bytes("controls \x01\x1f\b\f\n\r\t \x7f"),
      bytes("nul \0 inside"),
      "中文 and ünïcode",
      "line\xe2\x80\xa8separators\xe2\x80\xa9",
      "emoji \xf0\x9f\x98\x80 astral",
      "bad \xff utf-8 \xc3",
      "cut \xe4\xb8",
      "overlong \xc0\xaf",
      "surrogate \xed\xa0\x80 half",
      "</script><!--",
  };
  for (const std::string& s : strings) EXPECT_EQ(toJsonText(s), documentText(s)) << s;
}

TEST(JsonText, RecordsMatchTheirDocument) {
  Outer empty;
  Outer full;
  full.text = "状态 \"ok\"";
  full.flag = true;
  // 2^64 - 1 fits neither a signed 64-bit integer nor a double, so a writer that goes through
  // either shows up here.
  full.big = std::numeric_limits<uint64_t>::max();
  full.small = -7;
  full.ratio = 0.1;
  full.free = Json::parse(R"({"b":[1,2.5,null,true],"a":{"x":"\u2028"}})");
  // The zero count falls under Omit::Empty, here inside a nested record.
  full.inner = Inner{"one", 0};
  // The byte \xff cannot occur in UTF-8, so replacement is also tried inside a list of records.
  full.list = std::vector<Inner>{{"a", 1}, {"b\xff", -2}};
  full.words = {"x", "", "y"};
  full.counts = {{"z", 1}, {"a", 2}};
  full.named = std::map<std::string, Inner>{{"k", {"v", 3}}};
  // Lists and maps that are present but empty, against the unset ones in the record above: both
  // states have to match the document under Omit::Empty.
  Outer emptyLists;
  emptyLists.list = std::vector<Inner>{};
  emptyLists.named = std::map<std::string, Inner>{};
  emptyLists.free = Json::object();
  for (const Outer* r : {&empty, &full, &emptyLists}) EXPECT_EQ(toJsonText(*r), documentText(*r));
  EXPECT_EQ(toJsonText(std::vector<Outer>{empty, full}), documentText(std::vector<Outer>{empty, full}));
  EXPECT_EQ(toJsonText(std::optional<Outer>()), "null");
}

}  // namespace
}  // namespace nbr::common
