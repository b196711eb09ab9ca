/*
 * Runs real shell commands to pin down how child processes are started, bounded, killed and
 * reported. sh() builds the spec for a script; runProcess hands back status and output, while
 * runChecked turns a non-zero exit or a signal into an error.
 */
#include "common/process.h"

#include <gtest/gtest.h>

#include <chrono>

namespace nbr::common {
namespace {

using namespace std::chrono_literals;

ProcessSpec sh(const std::string& script) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  spec.env = {"ONLY=this"};
  return spec;
}

TEST(RunProcess, StatusOutputAndEnvironment) {
  auto ctx = Context::background();
  // HOME expands to nothing, so the child sees the given environment and not the parent's.
  auto r = runProcess(ctx, sh("echo out; echo err >&2; echo \"$ONLY${HOME:-}\"; exit 3"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitStatus, 3);
  EXPECT_EQ(r->output, "out\nerr\nthis\n");

  auto checked = runChecked(ctx, sh("exit 7"));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "exit status 7");
  EXPECT_TRUE(runChecked(ctx, sh("true")));

  auto killed = runChecked(ctx, sh("kill -9 $$"));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().text(), "signal: 9");
}

TEST(RunProcess, BoundsTheOutput) {
  // 100000 bytes against a limit of 1000: the rest is dropped, yet the child still exits with 0.
  ProcessSpec spec = sh("head -c 100000 /dev/zero");
  spec.outputLimit = 1000;
  auto r = runProcess(Context::background(), spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output.size(), 1000u);
  EXPECT_EQ(r->exitStatus, 0);
}

TEST(RunProcess, KillsTheChildWhenTheContextEnds) {
  auto ctx = Context::withTimeout(Context::background(), 200ms);
  auto start = Clock::now();
  // The 5 s bound lies far below the 30 s sleep, so passing means the child was killed.
  auto r = runProcess(ctx, sh("sleep 30"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(isDeadlineExceeded(r.error()));
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(RunProcess, NamesByPathOrSearch) {
  ProcessSpec spec;
  // A name without a slash has to be looked up in the search path.
  spec.argv = {"true"};
  EXPECT_TRUE(runChecked(Context::background(), spec));
  spec.argv = {"nbr-no-such-program"};
  auto r = runProcess(Context::background(), spec);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotExist(r.error()));
}

}  // namespace
}  // namespace nbr::common
