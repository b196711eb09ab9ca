/*
 * Checks the JSON text that passes between the page and the shell. Incoming text parses to either
 * a call or a cancel; when it is refused, callIdOf may still find an id to answer to. Outgoing
 * replies and events are built as JSON text, and deliveryScript then wraps such text as one string
 * argument of a script. The tests therefore undo the wrapping and parse what comes out.
 */
#include "shell/bridge_protocol.h"

#include <gtest/gtest.h>

namespace nbr::shell {
namespace {

TEST(BridgeProtocol, ParsesCallsAndCancels) {
  auto call = parseBridgeMessage(R"({"id":7,"method":"GetStatus","args":["auto",18446744073709551615]})");
  ASSERT_TRUE(call) << call.error().text();
  auto& c = std::get<BridgeCall>(*call);
  EXPECT_EQ(c.id, 7u);
  EXPECT_EQ(c.method, "GetStatus");
  EXPECT_EQ(c.args[1].get<uint64_t>(), 18446744073709551615ull);  // 64-bit arguments stay exact

  // A missing args member is legal and reads as empty, while an args member of another type is
  // refused in the table below.
  auto noArgs = parseBridgeMessage(R"({"id":1,"method":"WindowName"})");
  ASSERT_TRUE(noArgs);
  EXPECT_TRUE(std::get<BridgeCall>(*noArgs).args.empty());

  auto cancel = parseBridgeMessage(R"({"cancel":9007199254740991})");
  ASSERT_TRUE(cancel);
  // The largest id is 2^53 - 1, the last of the integers JavaScript counts exactly. The refusal
  // table uses the next one, 9007199254740992.
  EXPECT_EQ(std::get<BridgeCancel>(*cancel).id, kMaxCallId);
}

TEST(BridgeProtocol, RefusesMalformedMessages) {
  struct Row {
    const char* text;
    uint64_t recoverableId;  // the id a rejection can still answer to
  };
  // An id is recoverable only if it is valid itself: {"id":3} lacks a method yet gives 3, while
  // the ids -1, 1.5 and "3" give 0.
  const Row rows[] = {
      {"", 0},
      {"not json", 0},
      {"[1,2]", 0},
      {R"({"method":"X"})", 0},
      {R"({"id":-1,"method":"X"})", 0},
      {R"({"id":1.5,"method":"X"})", 0},
      {R"({"id":9007199254740992,"method":"X"})", 0},
      {R"({"id":"3","method":"X"})", 0},
      {R"({"id":3})", 3},
      {R"({"id":3,"method":""})", 3},
      {R"({"id":3,"method":7})", 3},
      {R"({"id":3,"method":"X","args":{"a":1}})", 3},
      {R"({"id":3,"method":"X","args":"a"})", 3},
      {R"({"cancel":"x"})", 0},
  };
  for (const auto& row : rows) {
    EXPECT_FALSE(parseBridgeMessage(row.text)) << row.text;
    EXPECT_EQ(callIdOf(row.text), row.recoverableId) << row.text;
  }
  // The argument alone has kMaxBridgeMessageBytes characters, so the JSON around it pushes a
  // well-formed message over the limit.
  std::string huge = R"({"id":1,"method":"X","args":[")" + std::string(kMaxBridgeMessageBytes, 'a') + "\"]}";
  EXPECT_FALSE(parseBridgeMessage(huge));
}

TEST(BridgeProtocol, RepliesAreDataInsideAStringLiteral) {
  // Text that would end a string literal, a script element or a line in older engines.
  std::string hostile = "\"); alert(1); (\"</script>\u2028\xff";
  std::string reply = replyError(5, hostile);
  auto parsed = common::Json::parse(reply);
  EXPECT_EQ(parsed["id"], 5);
  EXPECT_EQ(parsed["ok"], false);

  std::string script = deliveryScript("onReply", reply);
  const std::string prefix = "window.nbrBridge&&window.nbrBridge.onReply(";
  ASSERT_EQ(script.substr(0, prefix.size()), prefix);
  ASSERT_EQ(script.substr(script.size() - 2), ");");
  std::string literal = script.substr(prefix.size(), script.size() - prefix.size() - 2);
  // The argument is one JSON string (thus one JS string literal), ASCII only.
  auto decoded = common::Json::parse(literal);
  ASSERT_TRUE(decoded.is_string());
  EXPECT_EQ(decoded.get<std::string>(), reply);
  // Read as unsigned char, because bytes from 0x80 up would be negative in a signed char and pass
  // the comparison.
  for (unsigned char ch : literal) EXPECT_LT(ch, 0x80);
  EXPECT_EQ(literal.find('\n'), std::string::npos);

  auto ok = common::Json::parse(replyOk(6, common::Json{{"revision", 18446744073709551615ull}}));
  EXPECT_EQ(ok["result"]["revision"].get<uint64_t>(), 18446744073709551615ull);
  auto event = common::Json::parse(eventMessage("nbr:logs", common::Json::array()));
  EXPECT_EQ(event["name"], "nbr:logs");
  EXPECT_TRUE(event["data"].is_array());
  // Payloads keep the same ASCII-only escaping as the envelope.
  EXPECT_EQ(eventMessage("nbr:logs", common::Json{{"message", hostile}}),
            "{\"name\":\"nbr:logs\",\"data\":{\"message\":\"\\\"); alert(1); (\\\"</script>\\u2028\\ufffd\"}}");
  EXPECT_EQ(replyOk(7, common::Json{{"text", "\u00e9"}}), "{\"id\":7,\"ok\":true,\"result\":{\"text\":\"\\u00e9\"}}");
}

}  // namespace
}  // namespace nbr::shell
