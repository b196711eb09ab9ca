/*
 * Tests the layer that runs one command under supervision, along with its two helpers: the buffer
 * keeping the end of the error output and the mapping that gives pkexec's exit codes a readable
 * text. StartSupervised starts the command and a waiter thread. When the child exits, the clean-up
 * runs and then one result, mapped and followed by the kept output, is posted to the Done queue.
 * The tests use short shell scripts and check this order, the handling of a failed start, and that
 * destruction leaves no thread behind.
 */
#include "transientdaemon/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "fixtures.h"
#include "serviceinstall/linuxadapter/runner.h"

namespace nbr::transientdaemon {
namespace {

using common::Context;
using namespace std::chrono_literals;
using testing::threadCount;

// The limit is 4096 bytes over all writes together, and trimming comes after the cut. 4000 a's and
// 200 b's make 4200 bytes, so the first 104 go and 3896 a's remain. 4096 x's and " end " lose five
// x's, then the trailing space.
TEST(BoundedOutput, KeepsTheLastBytes) {
  struct Case {
    std::vector<std::string> writes;
    std::string text;
  } cases[] = {
      {{"  hello \n"}, "hello"},
      {{std::string(5000, 'a') + "tail"}, std::string(4092, 'a') + "tail"},
      {{std::string(4000, 'a'), std::string(200, 'b')}, std::string(3896, 'a') + std::string(200, 'b')},
      {{std::string(4096, 'x'), " end "}, std::string(4091, 'x') + " end"},
      {{" \n\t"}, ""},
  };
  for (const Case& c : cases) {
    BoundedOutput out;
    // The full size is reported even when bytes are dropped, so a writer never sees a short write.
    for (const std::string& w : c.writes) EXPECT_EQ(out.Write(w), w.size());
    EXPECT_EQ(out.Text(), c.text);
  }
}

// Just 126 and 127 get their own text, and only as an ExitError. Success, other codes and plain
// failures such as a signal pass through unchanged.
TEST(PkexecExitMapping, NamesTheTwoPkexecExits) {
  struct Case {
    common::Status in;
    std::string text;  // empty: success
  } cases[] = {
      {{}, ""},
      {common::fail(linuxadapter::ExitError(126, "")), "用户取消了 polkit 管理员授权"},
      {common::fail(linuxadapter::ExitError(127, "")),
       "未获得 polkit 管理员授权；请确认桌面已运行授权代理并使用管理员账户认证"},
      {common::fail(linuxadapter::ExitError(1, "")), "exit status 1"},
      {common::fail("signal: 9"), "signal: 9"},
  };
  for (const Case& c : cases) {
    common::Status out = PkexecExitMapping(c.in);
    EXPECT_EQ(out ? std::string() : out.error().text(), c.text);
  }
}

SupervisedCommand shell(const std::string& script) {
  SupervisedCommand c;
  c.argv = {"/bin/sh", "-c", script};
  c.mapError = PkexecExitMapping;
  return c;
}

TEST(Supervised, PostsTheMappedExitWithTheEndOfStandardError) {
  struct Case {
    const char* script;
    std::string text;  // empty: success
  } cases[] = {
      {"exit 0", ""},
      {"echo noise >&2; exit 0", ""},
      {"echo 'Request dismissed' >&2; exit 126", "用户取消了 polkit 管理员授权: Request dismissed"},
      {"exit 127", "未获得 polkit 管理员授权；请确认桌面已运行授权代理并使用管理员账户认证"},
      {"echo out; exit 3", "exit status 3"},  // standard output is not kept
      {"kill -9 $$", "signal: 9"},
      // 10,000 bytes: the last 4096, trimmed.
      {"{ head -c 5904 /dev/zero | tr '\\0' a; printf ' '; head -c 4093 /dev/zero | tr '\\0' b; printf '\\n\\n'; } "
       ">&2; "
       "exit 1",
       "exit status 1: " + std::string(4093, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    bool cleaned = false;
    SupervisedCommand cmd = shell(c.script);
    // Runs before the result is posted, so the flag is read below only after Receive has returned.
    cmd.cleanup = [&] { cleaned = true; };
    auto p = StartSupervised(std::move(cmd));
    ASSERT_TRUE(p) << p.error().text();
    auto result = (*p)->Done()->Receive(Context::withTimeout(Context::background(), 10s));
    ASSERT_TRUE(result);
    EXPECT_TRUE(cleaned) << "the clean-up runs before the result is posted";
    EXPECT_EQ(*result ? std::string() : result->error().text(), c.text);
    // The first Receive emptied the queue, and a second result would confuse a caller that takes
    // the next one as news.
    EXPECT_FALSE((*p)->Done()->TryReceive()) << "one result only";
  }
}

// When exec fails there is no child to wait for, so the error comes from StartSupervised itself.
// The clean-up still has to run, or a staged folder would stay behind, and the text begins with
// "exec: " instead of being replaced by "mapped".
TEST(Supervised, FailedStartRunsTheCleanUpAndIsNotMapped) {
  bool cleaned = false;
  SupervisedCommand cmd;
  cmd.argv = {"/nonexistent/pkexec"};
  cmd.cleanup = [&] { cleaned = true; };
  cmd.mapError = [](common::Status) -> common::Status { return common::fail("mapped"); };
  auto p = StartSupervised(std::move(cmd));
  ASSERT_FALSE(p);
  EXPECT_TRUE(cleaned);
  EXPECT_TRUE(p.error().text().starts_with("exec: ")) << p.error().text();
}

// A grandchild that keeps standard error open does not hold the result back.
TEST(Supervised, ExitIsSeenWhileAGrandchildHoldsTheOutput) {
  // The background sleep inherits standard error and keeps it open for 30 seconds. Waiting for the
  // end of the output instead of the shell's exit would miss the five second limit.
  auto p = StartSupervised(shell("sleep 30 & exit 0"));
  ASSERT_TRUE(p);
  auto result = (*p)->Done()->Receive(Context::withTimeout(Context::background(), 5s));
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

TEST(Supervised, KillEndsAndWaitsForTheExit) {
  auto p = StartSupervised(shell("exec sleep 30"));
  ASSERT_TRUE(p);
  // Nothing within 100ms shows that the child is still running, so the exit below is the work of
  // Kill.
  EXPECT_FALSE((*p)->Done()->Receive(Context::background(), common::Clock::now() + 100ms));
  EXPECT_TRUE((*p)->Kill());
  auto result = (*p)->Done()->Receive(Context::withTimeout(Context::background(), 5s));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error().text(), "signal: 9");
  EXPECT_TRUE((*p)->Kill()) << "killing an ended process succeeds";
}

TEST(Supervised, ReceiveReturnsWhenTheContextEnds) {
  auto p = StartSupervised(shell("exec sleep 30"));
  ASSERT_TRUE(p);
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx->cancel();
  });
  auto start = common::Clock::now();
  // No exit is posted in this test while Receive waits, so the cancel after 50ms is what ends the
  // call; the child itself keeps running until p is destroyed.
  EXPECT_FALSE((*p)->Done()->Receive(ctx));
  EXPECT_LT(common::Clock::now() - start, 2s);
  canceller.join();
}

// Destroying the supervision neither hangs nor leaves a thread: a killable child is killed and
// reaped, one that ignores the kill is left after the grace period.
TEST(Supervised, DestructionEndsTheWaiter) {
  struct Case {
    const char* what;
    // Signal 0 delivers nothing, so the sleep survives the kill just as a process would that may
    // not be signalled.
    int killSignal;
  } cases[] = {{"killable", SIGKILL}, {"cannot be signalled", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = threadCount();
    std::atomic<bool> cleaned = false;
    SupervisedCommand cmd = shell("exec sleep 30");
    cmd.killSignal = c.killSignal;
    cmd.abandonGrace = 200ms;
    cmd.cleanup = [&] { cleaned = true; };
    pid_t pid = 0;
    {
      auto p = StartSupervised(std::move(cmd));
      ASSERT_TRUE(p);
      // Exactly one more thread: the waiter. The count after the reset must fall back by that one.
      EXPECT_EQ(threadCount(), before + 1);
      (void)pid;
      auto start = common::Clock::now();
      // Reaches through the result to the owned pointer, so this destroys the supervision at a
      // moment the test can time.
      p->reset();
      EXPECT_LT(common::Clock::now() - start, 2s);
    }
    EXPECT_EQ(threadCount(), before);
    // The clean-up is skipped when the child could not be ended, because it may still be using the
    // files.
    EXPECT_EQ(cleaned.load(), c.killSignal != 0) << "files of a process still running are kept";
  }
}

}  // namespace
}  // namespace nbr::transientdaemon
