/*
 * Checks how C++ callables bound under a name are reached with a JSON argument array. A lambda's
 * own parameter types decide how the arguments are decoded, and arguments that do not fit make
 * call() return an error. One Bindings object serves the whole table, so a rejected row must not
 * disturb the rows after it.
 */
#include "shell/bindings.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nbr::shell {
namespace {

CallInfo caller() { return {"main-1", common::Context::background()}; }

TEST(Bindings, TypedMethodsDecodeAndCheckArguments) {
  Bindings b;
  b.bind("Sum", [](const CallInfo&, uint64_t a, uint64_t b) { return a + b; });
  b.bind("Greet", [](const CallInfo& call, std::string who, bool loud) -> common::Result<std::string> {
    if (who.empty()) return common::fail("nobody to greet");
    return (loud ? "HELLO " : "hello ") + who + " from " + call.windowName;
  });
  // Returns void, which the table expects to arrive as JSON null.
  b.bind("Nothing", [](const CallInfo&) {});
  // The row for this method needs call() to turn the exception into an error result; an exception
  // that escaped would end the test.
  b.bind("Throws", [](const CallInfo&) -> int { throw std::runtime_error("boom"); });

  struct Row {
    const char* method;
    common::Json args;
    std::optional<common::Json> result;  // empty: the call must be rejected
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so that Sum row passes only if
  // integers do not travel through floating point.
  const Row rows[] = {
      {"Sum", {1, 2}, common::Json(3)},
      {"Sum", {9007199254740993ull, 0}, common::Json(9007199254740993ull)},
      {"Sum", {1}, std::nullopt},        // too few
      {"Sum", {1, 2, 3}, std::nullopt},  // too many
      {"Sum", {-1, 2}, std::nullopt},    // negative for unsigned
      {"Sum", {"1", 2}, std::nullopt},   // wrong type
      {"Sum", {1.5, 2}, std::nullopt},
      {"Greet", {"ann", true}, common::Json("HELLO ann from main-1")},
      {"Greet", {"", false}, std::nullopt},  // the method's own error
      {"Greet", {"ann", 1}, std::nullopt},
      {"Nothing", common::Json::array(), common::Json(nullptr)},
      {"Throws", common::Json::array(), std::nullopt},
      {"Missing", common::Json::array(), std::nullopt},
  };
  for (const auto& row : rows) {
    auto r = b.call(row.method, caller(), row.args);
    if (row.result) {
      ASSERT_TRUE(r) << row.method << " " << row.args.dump() << ": " << r.error().text();
      EXPECT_EQ(*r, *row.result) << row.method;
    } else {
      EXPECT_FALSE(r) << row.method << " " << row.args.dump();
    }
  }
  EXPECT_EQ(b.call("Missing", caller(), common::Json::array()).error().text(), "unknown method: Missing");
}

TEST(Bindings, UnboundMethodsAreRejected) {
  Bindings b;
  b.bind("Ping", [](const CallInfo&) { return true; });
  // Called once while bound, so that the failure after unbind() can only come from the removal.
  ASSERT_TRUE(b.call("Ping", caller(), common::Json::array()));
  b.unbind("Ping");
  EXPECT_FALSE(b.call("Ping", caller(), common::Json::array()));
}

}  // namespace
}  // namespace nbr::shell
