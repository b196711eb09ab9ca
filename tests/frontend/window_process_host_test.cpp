// The window process's host against a stand-in window process (this same binary started with the
// channel flag): calls in flight end when the window process goes, whether it dies or its window
// is released, and only a death counts as a lost window; events reach a page only in between.

#include "frontend/window_process_host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "proxyenv/environment.h"

namespace nbr::frontend {
namespace {

using namespace std::chrono_literals;
using common::Json;

// The proxy variable the test program starts with.
constexpr const char* kStartupProxy = "http://proxy.invalid:3128";

// The stand-in: answers every request; on create it calls the resident's "Block" for its window,
// then waits for the window to be closed (or to be killed).
int fakeWindowProcess(int fd) {
  std::promise<void> ended;
  std::shared_ptr<shell::Channel> channel;
  std::mutex mu;
  shell::Channel::Handlers handlers;
  handlers.onCall = [&](shell::ChannelCall call) {
    std::shared_ptr<shell::Channel> ch;
    {
      std::lock_guard lock(mu);
      ch = channel;
    }
    (void)ch->reply(call.id, Json(nullptr));
    if (call.method == window_channel::kCreate) {
      std::string name = call.args[0]["name"].get<std::string>();
      ch->call(
          "Block", Json::array(), [](common::Result<Json>) {}, name);
    } else if (call.method == window_channel::kClose) {
      (void)ch->emit(window_channel::kDestroyedEvent, call.args[0]);
    }
  };
  handlers.onClosed = [&](const std::string&) { ended.set_value(); };
  {
    std::lock_guard lock(mu);
    channel = std::make_shared<shell::Channel>(fd, std::move(handlers));
  }
  ended.get_future().wait();
  return 0;
}

struct Block {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int cancelled = 0;
};

TEST(WindowProcessHost, CallsInFlightEndWithTheWindowProcess) {
  struct Row {
    const char* what;
    bool dies;
    std::vector<std::string> lost;
  };
  const Row rows[] = {
      {"killed window process", true, {"main-1"}},
      {"released window", false, {}},
  };
  shell::ResidentOptions options;
  options.uniqueId = "com.harrowfen.nimbarra.hosttest";
  auto app = shell::ResidentApplication::create(options);
  ASSERT_TRUE(app) << app.error().text();
  auto block = std::make_shared<Block>();
  (*app)->bindings().bind("Block", [block](const shell::CallInfo& call) {
    {
      std::lock_guard lock(block->mu);
      ++block->started;
      block->cv.notify_all();
    }
    bool ended = call.ctx->waitFor(20s);
    std::lock_guard lock(block->mu);
    if (ended) ++block->cancelled;
    block->cv.notify_all();
  });

  int round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ++round;
    WindowProcessHost::Options hostOptions;
    hostOptions.program = std::filesystem::read_symlink("/proc/self/exe").string();
    auto host = std::make_shared<WindowProcessHost>(*app, hostOptions);
    std::mutex lostMu;
    std::vector<std::string> lost;
    host->setWindowLost([&](const std::string& name) {
      std::lock_guard lock(lostMu);
      lost.push_back(name);
    });
    EXPECT_FALSE(host->hasWindow());
    shell::WindowOptions window;
    window.name = "main-1";
    auto handle = host->createWindow(window);
    {
      std::unique_lock lock(block->mu);
      ASSERT_TRUE(block->cv.wait_for(lock, 10s, [&] { return block->started == round; }));
    }
    EXPECT_NE(host->windowProcess(), 0);
    EXPECT_TRUE(host->hasWindow());
    // Killed once its call runs in the resident program.
    if (row.dies) {
      kill(host->windowProcess(), SIGKILL);
    } else {
      handle->close();
    }
    {
      std::unique_lock lock(block->mu);
      ASSERT_TRUE(block->cv.wait_for(lock, 10s, [&] { return block->cancelled == round; }))
          << "the call in flight was not cancelled";
    }
    for (int i = 0; i < 3000 && host->windowProcess() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(host->windowProcess(), 0);
    EXPECT_FALSE(host->hasWindow());
    EXPECT_EQ(host->callsInFlight(), 0u);
    host->shutdown();
    std::lock_guard lock(lostMu);
    EXPECT_EQ(lost, row.lost);
  }
}

std::shared_ptr<shell::ResidentApplication> residentFor(const std::string& uniqueId) {
  shell::ResidentOptions options;
  options.uniqueId = uniqueId;
  auto app = shell::ResidentApplication::create(options);
  if (!app) {
    ADD_FAILURE() << app.error().text();
    return nullptr;
  }
  return *app;
}

// A resident program whose "Block" method notes that the stand-in's first window called it.
struct BlockedOnce {
  std::shared_ptr<shell::ResidentApplication> app;
  std::shared_ptr<std::promise<void>> called = std::make_shared<std::promise<void>>();
};
BlockedOnce residentNotingBlock(const std::string& uniqueId) {
  BlockedOnce r;
  r.app = residentFor(uniqueId);
  if (!r.app) return r;
  r.app->bindings().bind("Block", [called = r.called](const shell::CallInfo&) { called->set_value(); });
  return r;
}

// The same, counting every window's call.
struct BlockedTimes {
  std::shared_ptr<shell::ResidentApplication> app;
  std::shared_ptr<Block> block = std::make_shared<Block>();
  bool waitFor(int calls) {
    std::unique_lock lock(block->mu);
    return block->cv.wait_for(lock, 10s, [&] { return block->started >= calls; });
  }
};
BlockedTimes residentCountingBlocks(const std::string& uniqueId) {
  BlockedTimes r;
  r.app = residentFor(uniqueId);
  if (!r.app) return r;
  r.app->bindings().bind("Block", [block = r.block](const shell::CallInfo&) {
    std::lock_guard lock(block->mu);
    ++block->started;
    block->cv.notify_all();
  });
  return r;
}

// A window process kept after its last window (as under automation) has no page: the host says
// so, and the stream bridges then build nothing for it.
TEST(WindowProcessHost, AKeptProcessWithoutWindowsHasNoPage) {
  auto resident = residentNotingBlock("com.harrowfen.nimbarra.hosttest.kept");
  ASSERT_TRUE(resident.app);
  WindowProcessHost::Options hostOptions;
  hostOptions.program = std::filesystem::read_symlink("/proc/self/exe").string();
  hostOptions.keepProcess = true;
  auto host = std::make_shared<WindowProcessHost>(resident.app, hostOptions);
  shell::WindowOptions window;
  window.name = "main-1";
  auto handle = host->createWindow(window);
  ASSERT_EQ(resident.called->get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(host->hasWindow());
  handle->close();
  for (int i = 0; i < 3000 && host->hasWindow(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(host->hasWindow());
  EXPECT_NE(host->windowProcess(), 0) << "the process was to be kept";
  host->shutdown();
}

// A window process started before its host: the host's first window goes to it; one that no
// host takes, or that a host stopping before its first window holds, is ended and reaped (a
// second instance drops the one it started).
TEST(WindowProcessHost, AnEarlyStartedProcessTakesTheFirstWindowOrIsEnded) {
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  auto reaped = [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; };

  auto missing = StartedWindowProcess::start("/nonexistent/frontend-window", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("did not start"), std::string::npos) << missing.error().text();

  pid_t dropped = 0;
  {
    auto early = StartedWindowProcess::start(program, {});
    ASSERT_TRUE(early) << early.error().text();
    dropped = early->pid();
  }
  EXPECT_TRUE(reaped(dropped));

  auto resident = residentNotingBlock("com.harrowfen.nimbarra.hosttest.early");
  ASSERT_TRUE(resident.app);
  WindowProcessHost::Options hostOptions;
  hostOptions.program = program;

  auto unused = StartedWindowProcess::start(program, {});
  ASSERT_TRUE(unused);
  pid_t unusedPid = unused->pid();
  auto idle = std::make_shared<WindowProcessHost>(resident.app, hostOptions);
  idle->adopt(std::move(*unused));
  idle->shutdown();
  EXPECT_TRUE(reaped(unusedPid));

  auto early = StartedWindowProcess::start(program, {});
  ASSERT_TRUE(early);
  pid_t earlyPid = early->pid();
  auto host = std::make_shared<WindowProcessHost>(resident.app, hostOptions);
  host->adopt(std::move(*early));
  shell::WindowOptions window;
  window.name = "main-1";
  host->createWindow(window);
  ASSERT_EQ(resident.called->get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(host->windowProcess(), earlyPid);
  host->shutdown();
  EXPECT_TRUE(reaped(earlyPid));
}

// An early process that ended before its first window (it could not open the display, say):
// that window is reported lost, not left waiting, and the next one gets a fresh process.
TEST(WindowProcessHost, AnEarlyProcessThatEndedLosesOnlyItsFirstWindow) {
  auto resident = residentNotingBlock("com.harrowfen.nimbarra.hosttest.ended");
  ASSERT_TRUE(resident.app);
  WindowProcessHost::Options hostOptions;
  hostOptions.program = std::filesystem::read_symlink("/proc/self/exe").string();
  auto host = std::make_shared<WindowProcessHost>(resident.app, hostOptions);
  // The host's shutdown reports the second window lost too; only the first one counts here.
  auto firstLost = std::make_shared<std::promise<void>>();
  host->setWindowLost([firstLost](const std::string& name) {
    if (name == "main-1") firstLost->set_value();
  });

  auto early = StartedWindowProcess::start("/bin/true", {});
  ASSERT_TRUE(early) << early.error().text();
  pid_t endedPid = early->pid();
  while (kill(endedPid, 0) == 0 && waitpid(endedPid, nullptr, WNOHANG) == 0) std::this_thread::sleep_for(5ms);
  host->adopt(std::move(*early));

  shell::WindowOptions window;
  window.name = "main-1";
  host->createWindow(window);
  ASSERT_EQ(firstLost->get_future().wait_for(10s), std::future_status::ready);

  window.name = "main-2";
  host->createWindow(window);
  ASSERT_EQ(resident.called->get_future().wait_for(10s), std::future_status::ready);
  EXPECT_NE(host->windowProcess(), 0);
  EXPECT_NE(host->windowProcess(), endedPid);
  host->shutdown();
}

// The preference for the proxy variables changes while the program runs: every window process
// (the early one and one made again after a release) gets them as they stand when it starts.
TEST(WindowProcessHost, WindowProcessesGetTheProxyVariablesOfTheirStart) {
  auto environOf = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> entries;
    for (std::string e; std::getline(in, e, '\0');) entries.push_back(e);
    return entries;
  };
  auto hasProxy = [&](pid_t pid) {
    auto env = environOf(pid);
    return std::find(env.begin(), env.end(), std::string("http_proxy=") + kStartupProxy) != env.end();
  };
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  proxyenv::ApplyProcessEnvironment(false);
  auto early = StartedWindowProcess::start(program, {});
  ASSERT_TRUE(early) << early.error().text();
  EXPECT_FALSE(hasProxy(early->pid()));

  BlockedTimes resident = residentCountingBlocks("com.harrowfen.nimbarra.hosttest.env");
  ASSERT_TRUE(resident.app);
  WindowProcessHost::Options hostOptions;
  hostOptions.program = program;
  auto host = std::make_shared<WindowProcessHost>(resident.app, hostOptions);
  host->adopt(std::move(*early));
  shell::WindowOptions window;
  window.name = "main-1";
  auto first = host->createWindow(window);
  ASSERT_TRUE(resident.waitFor(1));
  proxyenv::ApplyProcessEnvironment(true);
  first->close();
  for (int i = 0; i < 3000 && host->windowProcess() != 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(host->windowProcess(), 0);
  window.name = "main-2";
  host->createWindow(window);
  ASSERT_TRUE(resident.waitFor(2));
  EXPECT_TRUE(hasProxy(host->windowProcess()));

  proxyenv::ApplyProcessEnvironment(false);
  host->shutdown();
}

}  // namespace
}  // namespace nbr::frontend

int main(int argc, char** argv) {
  std::string_view flag = nbr::frontend::window_channel::kChannelFdFlag;
  int fd = -1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with(flag)) fd = std::atoi(argv[i] + flag.size());
  }
  if (fd >= 0) return nbr::frontend::fakeWindowProcess(fd);
  // As the program's entry does, before any thread starts.
  setenv("http_proxy", nbr::frontend::kStartupProxy, 1);
  nbr::proxyenv::captureStartup();
  nbr::proxyenv::ApplyProcessEnvironment(true);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
