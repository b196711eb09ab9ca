#include "frontend/streams/stream_inbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace nbr::frontend {
namespace {

using namespace std::chrono_literals;

// The forwarding loop is woken for a batch's worth of events, an urgent one or a full queue,
// not for every event; whatever is queued is taken when the deadline passes.
TEST(StreamInbox, WakesTheWaiterOnlyWhenItHasSomethingToDo) {
  struct Case {
    const char* what;
    std::vector<std::string> pushed;
    size_t wakeAt;
    bool wakesEarly;
  };
  const std::vector<std::string> three{"log", "log", "log"};
  const Case cases[] = {
      {"fewer than asked for wait for the deadline", three, 4, false},
      {"as many as asked for wake at once", three, 3, true},
      {"an urgent event wakes at once", {"log", "connected"}, 100, true},
      {"a full queue wakes whatever was asked for", {"log", "log", "log", "log"}, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamInbox<std::string> inbox(4, [](const std::string& e) { return e != "log"; });
    auto ctx = common::Context::withCancel(common::Context::background());
    std::thread producer([&] {
      std::this_thread::sleep_for(50ms);
      for (const auto& e : c.pushed) ASSERT_TRUE(inbox.push(e, *ctx));
    });
    auto started = common::Clock::now();
    auto deadline = started + (c.wakesEarly ? 10s : 600ms);
    auto taken = inbox.wait(
        deadline, [] { return false; }, c.wakeAt);
    auto waited = common::Clock::now() - started;
    producer.join();
    if (c.wakesEarly) {
      EXPECT_LT(waited, 5s);
    } else {
      EXPECT_GE(waited, 550ms);
    }
    EXPECT_EQ(taken.events, c.pushed);
  }
}

}  // namespace
}  // namespace nbr::frontend
