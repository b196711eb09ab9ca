/*
 * Tests how the manager starts, adopts, waits for and stops a daemon, using a scripted client and
 * a launcher that counts its starts. The client's status callback decides when the daemon seems
 * online, and the child's exit queue tells the manager that the process ended; many tests link the
 * two by switching the status to online inside the start callback. Tests of pure decisions use a
 * fake child that ends when the test says so. Those based on RealLaunch put the real launcher
 * behind the counter and run scripts, which also shows whether staging folders are removed.
 */
#include "transientdaemon/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "fixtures.h"

namespace nbr::transientdaemon {
namespace {

using backendclient::ConnectionView;
using common::Context;
using common::Status;
using nbr::testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Only "online" counts as compatible. The default version equals the one most tests hand to the
// manager, so a mismatch has to be asked for.
ConnectionView view(const std::string& connection, const std::string& version = "15.0.9") {
  ConnectionView v;
  v.Connection = connection;
  v.Compatible = connection == "online";
  v.DaemonVersion = version;
  return v;
}

// Scripted answers with counters. An unset status callback means offline and an unset shutdown
// callback means success. The callbacks run while mu is held, so they must not call back into the
// client: the mutex is not recursive.
class FakeClient : public StatusClient {
 public:
  ConnectionView GetStatus(const common::ContextPtr&, const std::string& policy) override {
    std::lock_guard lock(mu);
    EXPECT_EQ(policy, "auto");
    ++statusCalls;
    return status ? status() : view("offline");
  }
  Status ShutdownDaemon(const common::ContextPtr&, const std::string&) override {
    std::lock_guard lock(mu);
    ++shutdownCalls;
    return shutdown ? shutdown() : Status{};
  }
  std::mutex mu;
  std::function<ConnectionView()> status;
  std::function<Status()> shutdown;
  int statusCalls = 0;
  int shutdownCalls = 0;
};

// A child the test ends by hand.
class FakeChild : public ChildProcess {
 public:
  explicit FakeChild(Status killResult = {}) : killResult_(std::move(killResult)) {}
  std::shared_ptr<ExitQueue> Done() const override { return done_; }
  // Counts the call and nothing more: no exit is posted, so a killed fake still looks like a
  // running process until the test posts a result itself.
  Status Kill() override {
    ++kills;
    return killResult_;
  }
  // Shared with whoever called Done, and public so that a test can post the exit directly.
  std::shared_ptr<ExitQueue> done_ = std::make_shared<ExitQueue>();
  Status killResult_;
  std::atomic<int> kills = 0;
};

// Counts before it calls through, so a failed start is counted too and a status callback can
// already see the new count while the start is under way.
class CountingLauncher : public Launcher {
 public:
  explicit CountingLauncher(std::function<common::Result<std::unique_ptr<ChildProcess>>()> start)
      : start_(std::move(start)) {}
  common::Result<std::unique_ptr<ChildProcess>> Start() override {
    ++starts;
    return start_();
  }
  std::atomic<int> starts = 0;

 private:
  std::function<common::Result<std::unique_ptr<ChildProcess>>()> start_;
};

// Short enough to run out within a test. DismissedDialogFailsAtTheDeadline checks for the 300ms
// and the Stop cases for the 200ms, so change those checks along with these values.
Timings fast() { return {300ms, 10ms, 20ms, 200ms}; }

// Success becomes the empty string, which lets a table hold the expected outcome in one field.
std::string text(const Status& s) { return s ? std::string() : s.error().text(); }

// A bundle and a fake pkexec script; the launcher is the real one.
class RealLaunch : public ::testing::Test {
 protected:
  // Writes a fresh bundle and pkexec script, then wraps the real launcher. A test that wants a
  // damaged bundle has to change the files after this call, as the symlink test does.
  std::shared_ptr<CountingLauncher> launcher(const std::string& pkexec, const std::string& daemon = "#!/bin/sh\n") {
    testing::writeBundle(dir_ / "res", daemon);
    testing::writeScript(dir_ / "bin/pkexec", pkexec);
    fs::create_directories(dir_ / "tmp");
    LauncherConfig c;
    c.descriptorPath = dir_ / "run/control.json";
    c.credentialPath = dir_ / "token";
    c.resourceDir = dir_ / "res";
    c.pkexecPath = dir_ / "bin/pkexec";
    c.version = "15.0.9";
    c.uid = 1000;
    c.tempRoot = dir_ / "tmp";
    // Limits how long dropping a child that does not end can hold up a test.
    c.abandonGrace = 200ms;
    auto real = std::make_shared<LinuxLauncher>(c);
    // The lambda holds its own reference, so the real launcher lives as long as the wrapper around
    // it.
    return std::make_shared<CountingLauncher>([real] { return real->Start(); });
  }
  TempDir dir_;
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
};

// The expected version is trimmed before it is compared, so " 15.0.9\n" accepts 15.0.9, and an
// empty one accepts whatever is running. A mismatch is an error and not a reason to start a second
// daemon.
TEST(Ensure, AnswersFromADaemonAlreadyOnline) {
  struct Case {
    const char* expected;
    std::string version;
    std::string error;
  } cases[] = {
      {" 15.0.9\n", "15.0.9", ""},
      {"15.0.9", "15.0.8", "已有后端版本与当前前端不一致，拒绝并行启动临时后端"},
      {"", "15.0.8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto client = std::make_shared<FakeClient>();
    client->status = [&] { return view("online", c.version); };
    // A start would surface as the error "started", so a wrong decision shows in the text as well
    // as in the count.
    auto launcher = std::make_shared<CountingLauncher>([] { return common::fail("started"); });
    Manager m(client, launcher, c.expected, fast());
    EXPECT_EQ(text(m.Ensure(Context::background())), c.error);
    EXPECT_EQ(launcher->starts, 0);
    EXPECT_FALSE(m.OwnsProcess());
    EXPECT_EQ(m.LastError() ? m.LastError()->text() : "", c.error);
  }
}

TEST(Ensure, WithoutClientLauncherOrManager) {
  auto launcher = std::make_shared<CountingLauncher>([] { return common::fail("started"); });
  Manager noClient(nullptr, launcher, "15.0.9");
  // The missing client is reported even though a launcher was given and the context is null.
  EXPECT_EQ(text(noClient.Ensure(nullptr)), "当前平台不支持临时后端进程");
  EXPECT_EQ(noClient.LastError()->text(), "当前平台不支持临时后端进程");
  EXPECT_EQ(text(Ensure(nullptr, Context::background())), "临时后端进程管理器不可用");
  // With no manager there is nothing to stop, so Stop succeeds, whereas Ensure has to fail because
  // it cannot deliver a daemon.
  EXPECT_TRUE(Stop(nullptr, Context::background()));
  EXPECT_FALSE(LastError(nullptr));
}

TEST(Ensure, StartFailureIsTheError) {
  auto launcher = std::make_shared<CountingLauncher>([] { return common::fail("临时后端进程资源缺失或不是普通文件"); });
  Manager m(std::make_shared<FakeClient>(), launcher, "15.0.9", fast());
  // The launcher's error comes back word for word, and the single start shows that a failed start
  // is not tried again.
  EXPECT_EQ(text(m.Ensure(Context::background())), "临时后端进程资源缺失或不是普通文件");
  EXPECT_EQ(launcher->starts, 1);
}

// The daemon goes offline while its process still runs: the held process is waited on again.
TEST(Ensure, HeldProcessIsWaitedOnNotStartedAgain) {
  auto client = std::make_shared<FakeClient>();
  std::atomic<bool> up = false;
  client->status = [&] { return view(up ? "online" : "offline"); };
  FakeChild* child = nullptr;
  auto launcher = std::make_shared<CountingLauncher>([&]() -> common::Result<std::unique_ptr<ChildProcess>> {
    auto c = std::make_unique<FakeChild>();
    // Taken before ownership moves into the result, since the test needs the child later to post
    // its exit.
    child = c.get();
    up = true;
    return c;
  });
  Timings t = fast();
  // The second Ensure has to outlast the 100ms during which the daemon is offline; five seconds
  // leaves room on a slow machine.
  t.readyTimeout = 5s;
  Manager m(client, launcher, "15.0.9", t);
  ASSERT_TRUE(m.Ensure(Context::background()));
  EXPECT_TRUE(m.OwnsProcess());
  // Set before the second Ensure so that it begins with an offline daemon and a held child, the
  // state in which a careless manager would start another.
  up = false;
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    up = true;
  });
  EXPECT_TRUE(m.Ensure(Context::background()));
  later.join();
  EXPECT_EQ(launcher->starts, 1);
  EXPECT_TRUE(m.OwnsProcess());
  // Its exit is noticed; an error exit becomes the last error.
  child->done_->Post(common::fail("exit status 1"));
  EXPECT_FALSE(m.OwnsProcess());
  EXPECT_EQ(m.LastError()->text(), "exit status 1");
}

TEST_F(RealLaunch, DismissedDialogFailsAtTheDeadline) {
  auto l = launcher("exit 126\n");
  Manager m(client_, l, "15.0.9", fast());
  auto start = common::Clock::now();
  EXPECT_EQ(text(m.Ensure(Context::background())), "用户取消了 polkit 管理员授权");
  // The script exits at once, yet Ensure may not return before the 300ms deadline, and it then
  // reports the exit's error instead of a timeout.
  EXPECT_GE(common::Clock::now() - start, 300ms);
  EXPECT_EQ(l->starts, 1) << "an error exit is not restarted";
  EXPECT_FALSE(m.OwnsProcess());
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "staging folder left behind";
  EXPECT_EQ(m.LastError()->text(), "用户取消了 polkit 管理员授权");
}

TEST_F(RealLaunch, CleanExitsAreRestartedTwice) {
  auto l = launcher("exit 0\n");
  Timings t = fast();
  t.readyTimeout = 1s;
  Manager m(client_, l, "15.0.9", t);
  EXPECT_EQ(text(m.Ensure(Context::background())), "等待临时后端进程就绪超时");
  // The first start plus two restarts. An exit status of 0 carries no error to report, so the
  // timeout is what Ensure returns.
  EXPECT_EQ(l->starts, 3);
  EXPECT_FALSE(m.OwnsProcess());
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(RealLaunch, LongStandardErrorIsCutToItsEnd) {
  // Writes 5904 + 1 + 4093 + 2 = 10000 bytes. The last 4096 are the space, the 4093 b's and the
  // two newlines; trimming leaves just the b's, so no a may show up.
  auto l = launcher(
      "{ head -c 5904 /dev/zero | tr '\\0' a; printf ' '; head -c 4093 /dev/zero | tr '\\0' b; printf '\\n\\n'; } "
      ">&2; exit 1\n");
  // The wait ends with the child's exit; a readiness deadline it could reach first on a busy
  // machine would report the timeout instead of the exit.
  Timings t = fast();
  t.readyTimeout = 60s;
  Manager m(client_, l, "15.0.9", t);
  EXPECT_EQ(text(m.Ensure(Context::background())), "exit status 1: " + std::string(4093, 'b'));
}

TEST_F(RealLaunch, SymlinkedBundleFileFailsBeforeStaging) {
  auto l = launcher("exec \"$@\"\n");
  fs::rename(dir_ / "res/iframe_api", dir_ / "iframe_api");
  // The content seen through the link is unchanged and its hash would still match, so the refusal
  // rests on the file's type alone.
  fs::create_symlink(dir_ / "iframe_api", dir_ / "res/iframe_api");
  Manager m(client_, l, "15.0.9", fast());
  EXPECT_EQ(text(m.Ensure(Context::background())), "临时后端进程资源缺失或不是普通文件");
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// A daemon still running when the wait runs out is killed and no longer held.
TEST_F(RealLaunch, DaemonThatNeverAnswersIsKilled) {
  // pkexec, the installer and the daemon script each use exec, so one process runs through the
  // whole chain and the kill reaches the sleep itself.
  auto l = launcher("exec \"$@\"\n", "#!/bin/sh\nexec sleep 30\n");
  Manager m(client_, l, "15.0.9", fast());
  EXPECT_EQ(text(m.Ensure(Context::background())), "等待临时后端进程就绪超时");
  EXPECT_FALSE(m.OwnsProcess());
  // Ensure may return before the killed process has been reaped and its folder removed, so this
  // polls for up to 1500 × 20ms = 30 seconds.
  for (int i = 0; i < 1500 && !fs::is_empty(dir_ / "tmp"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "the killed process's staging folder stayed";
}

// A daemon that became root cannot be killed at the deadline. It stays the manager's: when it
// answers later the next Ensure adopts it without a second start, and Stop shuts it down through
// the daemon whether or not it was adopted.
TEST(Ensure, LateDaemonThatCannotBeKilledStaysOwned) {
  for (bool adoptFirst : {true, false}) {
    SCOPED_TRACE(adoptFirst ? "adopted, then stopped" : "stopped at once");
    auto client = std::make_shared<FakeClient>();
    std::atomic<bool> up = false;
    client->status = [&] { return view(up ? "online" : "offline"); };
    FakeChild* child = nullptr;
    auto launcher = std::make_shared<CountingLauncher>([&]() -> common::Result<std::unique_ptr<ChildProcess>> {
      auto c = std::make_unique<FakeChild>(common::fail("kill: Operation not permitted"));
      child = c.get();
      return c;
    });
    // Posting the exit from inside the shutdown call plays a daemon that obeys: Stop then finds a
    // clean exit and needs no kill.
    client->shutdown = [&] {
      child->done_->Post({});
      return Status{};
    };
    Manager m(client, launcher, "15.0.9", fast());
    EXPECT_EQ(text(m.Ensure(Context::background())), "等待临时后端进程就绪超时");
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->kills, 1);
    EXPECT_TRUE(m.OwnsProcess()) << "a running daemon was left unowned";
    up = true;
    if (adoptFirst) {
      EXPECT_TRUE(m.Ensure(Context::background()));
      EXPECT_EQ(launcher->starts, 1);
      // Adopting the late daemon also clears the timeout error left by the first Ensure.
      EXPECT_FALSE(m.LastError());
    }
    EXPECT_TRUE(m.Stop(Context::background()));
    EXPECT_EQ(client->shutdownCalls, 1);
    EXPECT_FALSE(m.OwnsProcess());
  }
}

// Shows which failures Stop reports. A refused shutdown is forgotten if the child then exits
// cleanly, and a successful kill also counts as success. Otherwise the errors are joined by
// newlines in the order they happened: shutdown, then exit or deadline, then kill.
TEST(Stop, Cases) {
  struct Case {
    const char* what;
    bool hold;
    bool exits;       // the child ends once shutdown is asked
    Status shutdown;  // the shutdown call's answer
    Status exit;      // the child's exit result
    Status kill;      // the kill's answer
    std::string error;
    int shutdownCalls;
    int kills;
  } cases[] = {
      {"nothing held", false, false, {}, {}, {}, "", 0, 0},
      {"shuts down", true, true, {}, {}, {}, "", 1, 0},
      {"shutdown failed, exit clean", true, true, common::fail("refused"), {}, {}, "", 1, 0},
      {"both failed",
       true,
       true,
       common::fail("refused"),
       common::fail("exit status 2"),
       {},
       "refused\nexit status 2",
       1,
       0},
      {"ignored, killed", true, false, {}, {}, {}, "", 1, 1},
      {"ignored, kill refused",
       true,
       false,
       common::fail("refused"),
       {},
       common::fail("kill: Operation not permitted"),
       "refused\n" + common::Error::deadlineExceeded().text() + "\nkill: Operation not permitted",
       1,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = std::make_shared<FakeClient>();
    bool up = false;
    client->status = [&] { return view(up ? "online" : "offline"); };
    FakeChild* child = nullptr;
    auto launcher = std::make_shared<CountingLauncher>([&]() -> common::Result<std::unique_ptr<ChildProcess>> {
      auto ch = std::make_unique<FakeChild>(c.kill);
      child = ch.get();
      up = true;
      return ch;
    });
    client->shutdown = [&] {
      if (c.exits) child->done_->Post(c.exit);
      return c.shutdown;
    };
    Manager m(client, launcher, "15.0.9", fast());
    // Ensure gives the manager its child. Without it Stop has nothing to shut down, and the client
    // must not be called.
    if (c.hold) {
      ASSERT_TRUE(m.Ensure(Context::background()));
    }
    auto start = common::Clock::now();
    Status r = m.Stop(Context::background());
    EXPECT_EQ(text(r), c.error);
    EXPECT_EQ(client->shutdownCalls, c.shutdownCalls);
    if (child) {
      EXPECT_EQ(child->kills, c.kills);
    }
    if (c.kills) {
      // The kill may come only after the daemon has had its full stop timeout to leave by itself.
      EXPECT_GE(common::Clock::now() - start, 200ms);
    }
    // Holds even when the kill was refused. After Stop the manager lets go, unlike after Ensure's
    // deadline, where a child that cannot be killed stays owned.
    EXPECT_FALSE(m.OwnsProcess());
    EXPECT_EQ(m.LastError() ? m.LastError()->text() : "", c.error);
    // A fake that ignored the shutdown has no exit yet, so the test supplies one before the
    // manager goes out of scope.
    if (child && !child->done_->Posted()) child->done_->Post({});
  }
}

// Destroying the manager with its daemon running neither hangs nor leaves the waiter thread.
TEST_F(RealLaunch, DestroyingTheManagerEndsTheWaiter) {
  auto l = launcher("exec \"$@\"\n", "#!/bin/sh\nexec sleep 30\n");
  // Goes online as soon as a start is counted, so Ensure succeeds although the script behind it
  // merely sleeps.
  client_->status = [&] { return view(l->starts > 0 ? "online" : "offline"); };
  // The deadline timer's one thread lives from the first deadline to the end of the process.
  Context::withTimeout(Context::background(), 1s)->cancel();
  size_t before = testing::threadCount();
  auto m = std::make_unique<Manager>(client_, l, "15.0.9", fast());
  ASSERT_TRUE(m->Ensure(Context::background()));
  EXPECT_TRUE(m->OwnsProcess());
  EXPECT_GT(testing::threadCount(), before);
  auto start = common::Clock::now();
  m.reset();
  EXPECT_LT(common::Clock::now() - start, 2s);
  // Equality means the waiter has ended by the time the destructor returns, not shortly after.
  EXPECT_EQ(testing::threadCount(), before);
  // Checked without polling: the clean-up belongs to the waiter, which has already finished here.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

}  // namespace
}  // namespace nbr::transientdaemon
