/*
 * Checks that the daemon's configuration document survives decoding and encoding, that bad values
 * are refused, and that path segments are escaped. The document tests start from one fixture,
 * parse it to JSON, in most cases alter it, and pass it through decode(), which gives a
 * ConfigDocument or an error. toJson() then turns the document back into JSON to compare with the
 * input or search for keys.
 */
#include "backendclient/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "backendclient/request.h"

namespace nbr::backendclient {
namespace {

using common::Json;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(NBR_FIXTURES) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  // Newlines at the end are dropped because the round-trip test compares the whole text with the
  // encoder's output. A file that cannot be opened gives an empty string.
  std::string content = text.str();
  while (!content.empty() && content.back() == '\n') content.pop_back();
  return content;
}

common::Result<ConfigDocument> decode(const Json& j) {
  ConfigDocument doc;
  // TRY returns the decoder's error from here, so a half-filled doc never reaches a test.
  TRY(decodeAnswer(j, doc));
  return doc;
}

// Every key of the document, with null and empty lists and extreme numbers, comes back unchanged.
TEST(SettingsTest, FullDocumentRoundTripsUnchanged) {
  const std::string original = fixture("config_document.json");
  ASSERT_FALSE(original.empty());
  auto doc = decode(Json::parse(original));
  ASSERT_TRUE(doc) << doc.error().text();
  // This is 2^64 - 1, the largest 64-bit value; a detour through a double would round it to 2^64.
  EXPECT_EQ(doc->revision, 18446744073709551615ull);
  EXPECT_FALSE(doc->settings.rules.quicEnabled.has_value());
  EXPECT_EQ(common::encode(toJson(*doc)), original);
}

TEST(SettingsTest, UnknownKeysAreDroppedAndAbsentRecordsStayAbsent) {
  Json j = Json::parse(fixture("config_document.json"));
  j["settings"]["fromNewerDaemon"] = {{"x", 1}};
  j["settings"]["dns"].erase("upstream");
  auto withoutUpstream = decode(j);
  ASSERT_TRUE(withoutUpstream);
  Json written = toJson(*withoutUpstream);
  EXPECT_FALSE(written["settings"].contains("fromNewerDaemon"));
  EXPECT_FALSE(written["settings"]["dns"].contains("upstream"));

  j = Json::parse(fixture("config_document.json"));
  j["settings"]["dns"]["upstream"].erase("policy");
  // A null record is read like an absent one, so its key is left out on writing instead of coming
  // back as null.
  j["settings"]["dns"]["upstream"]["cache"] = nullptr;
  written = toJson(decode(j).value());
  EXPECT_FALSE(written["settings"]["dns"]["upstream"].contains("policy"));
  EXPECT_FALSE(written["settings"]["dns"]["upstream"].contains("cache"));
  EXPECT_TRUE(written["settings"]["dns"]["upstream"].contains("servers"));
}

TEST(SettingsTest, OutOfRangeNumbersAreRefusedNotTruncated) {
  struct Case {
    const char* name;
    Json::json_pointer where;
    Json value;
  };
  // 4294967296 is 2^32, one past the 32-bit range: cut to 32 bits it would become 0, just as 80.5
  // would become 80.
  const Case cases[] = {
      {"cache size over 32 bits", Json::json_pointer("/settings/dns/upstream/cache/sizeBytes"), Json(4294967296ull)},
      {"negative revision", Json::json_pointer("/revision"), Json(-1)},
      {"fractional port", Json::json_pointer("/settings/engine/httpPort"), Json(80.5)},
      {"text for a number", Json::json_pointer("/settings/ech/outboundPort"), Json("443")},
      {"object for a list", Json::json_pointer("/settings/rules/enabled"), Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed afresh for each case, so the value put in below is the only change.
    Json j = Json::parse(fixture("config_document.json"));
    j[c.where] = c.value;
    auto doc = decode(j);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().text(), "控制接口响应无效");
  }
}

TEST(SettingsTest, PathSegmentEscaping) {
  // Escaping goes byte by byte over the UTF-8 text: 连 is E8 BF 9E and becomes three escapes. Dots
  // are left alone, so ".." comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"abc-1_2.3~", "abc-1_2.3~"}, {"a/b", "a%2Fb"},   {"a b", "a%20b"},   {"x?y#z", "x%3Fy%23z"},
      {"100%", "100%25"},           {"k=v;@:", "k=v;@:"}, {"连接", "%E8%BF%9E%E6%8E%A5"}, {"..", ".."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(pathEscape(in), want) << in;
}

}  // namespace
}  // namespace nbr::backendclient
