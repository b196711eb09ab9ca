/*
 * Calls the lifecycle's methods by name through shell::Bindings with JSON arguments, and checks
 * what reaches the hooks and what state is left behind. Each test makes its own WindowLifecycle
 * and binds it to fresh Bindings, so no claim or setting carries over to the next test. The calls
 * come from the test's own thread, except where eight threads compete for the one claim.
 */
#include "frontend/window_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace nbr::frontend {
namespace {

shell::CallInfo caller() { return {"main-1", common::Context::background()}; }

TEST(WindowLifecycle, MethodsWithoutHooksDoNothing) {
  WindowLifecycle lifecycle;
  shell::Bindings b;
  lifecycle.bindMethods(b);
  for (auto [method, args] : std::vector<std::pair<const char*, common::Json>>{
           {"CompleteWindowStartup", {"main-1", true}},
           {"SetReleaseWebviewOnTray", {"main-1", false}},
           {"HideWindowToTray", common::Json::array()},
           {"BeginEngineStartWindow", {"main-1"}},
           {"CompleteEngineStartWindow", {"main-1", true}},
       }) {
    // No hook has been set, so each call has to succeed with null rather than fail on an empty
    // function.
    auto r = b.call(method, caller(), args);
    ASSERT_TRUE(r) << method << ": " << r.error().text();
    EXPECT_TRUE(r->is_null());
  }
  EXPECT_FALSE(lifecycle.isEngineStartWindowPending());
}

TEST(WindowLifecycle, BoundMethodsForwardWithTheirArguments) {
  WindowLifecycle lifecycle;
  std::vector<std::string> seen;
  lifecycle.setWindowLifecycle(
      [&] { seen.push_back("hide"); },
      [&](const std::string& n, bool r) { seen.push_back("complete " + n + (r ? " 1" : " 0")); },
      [&](const std::string& n, bool e) { seen.push_back("release " + n + (e ? " 1" : " 0")); });
  // The last hook answers isEngineStartWindowPending; it returns true so that the check below
  // can't pass on the false given without hooks.
  lifecycle.setEngineStartWindowLifecycle(
      [&](const std::string& n) { seen.push_back("begin " + n); },
      [&](const std::string& n, bool h) { seen.push_back("end " + n + (h ? " 1" : " 0")); }, [] { return true; });
  shell::Bindings b;
  lifecycle.bindMethods(b);
  ASSERT_TRUE(b.call("CompleteWindowStartup", caller(), {"main-3", false}));
  ASSERT_TRUE(b.call("SetReleaseWebviewOnTray", caller(), {"main-3", true}));
  ASSERT_TRUE(b.call("HideWindowToTray", caller(), common::Json::array()));
  ASSERT_TRUE(b.call("BeginEngineStartWindow", caller(), {"main-3"}));
  ASSERT_TRUE(b.call("CompleteEngineStartWindow", caller(), {"main-3", true}));
  // One list serves both sets of hooks, so the order is checked along with the arguments:
  // {"main-3", false} has to arrive as "complete main-3 0".
  EXPECT_EQ(seen, (std::vector<std::string>{"complete main-3 0", "release main-3 1", "hide", "begin main-3",
                                            "end main-3 1"}));
  EXPECT_TRUE(lifecycle.isEngineStartWindowPending());
  // Wrong argument types are refused before any hook runs.
  EXPECT_FALSE(b.call("CompleteWindowStartup", caller(), {"main-3", "yes"}));
  EXPECT_FALSE(b.call("BeginEngineStartWindow", caller(), {42}));
  // Still the five entries from above: neither refused call added one.
  EXPECT_EQ(seen.size(), 5u);
}

TEST(WindowLifecycle, AppLaunchStartIsClaimedOncePerProcess) {
  WindowLifecycle lifecycle;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { winners += lifecycle.ClaimAppLaunchStart() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  shell::Bindings b;
  lifecycle.bindMethods(b);
  auto later = b.call("ClaimAppLaunchStart", caller(), common::Json::array());
  ASSERT_TRUE(later);
  // The bound method shares its claim with the direct one, which a thread above has already taken.
  EXPECT_EQ(*later, common::Json(false));
}

TEST(WindowLifecycle, AutoMinimiseStartsOnAndIsStored) {
  WindowLifecycle lifecycle;
  EXPECT_TRUE(lifecycle.autoMinimizeToTray());
  shell::Bindings b;
  lifecycle.bindMethods(b);
  ASSERT_TRUE(b.call("SetAutoMinimizeToTray", caller(), {false}));
  EXPECT_FALSE(lifecycle.autoMinimizeToTray());
}

}  // namespace
}  // namespace nbr::frontend
