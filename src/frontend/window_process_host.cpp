/*
 * Runs windows in a child process and speaks to it over a socket pair. Work that changes the child
 * or addresses a window is queued to one sequencer thread, so creating, commanding and ending keep
 * their order; calls, cancels and events from the child arrive through channel handlers, and page
 * calls run on background workers. Each child gets a generation number, and windows and calls
 * carry it, so late messages from an earlier child are ignored. The mutex guards the shared maps
 * and the current process and is released before hooks, cancellations, waits and channel calls
 * that go out to the child. Shutdown queues the child's end last, then joins the sequencer.
 */
#include "frontend/window_process_host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "common/log.h"
#include "common/unique_fd.h"
#include "proxyenv/environment.h"
#include "shell/bridge_protocol.h"

namespace nbr::frontend {
namespace {

using namespace std::chrono_literals;

// How long the window process gets to write its data out before it is killed.
constexpr auto kEndGrace = 5s;
// The channel's descriptor in the window process.
constexpr int kChildChannelFd = 3;
constexpr size_t kMaxWindowName = 64;
// Also bounds the title. Both text limits count bytes, not characters, since they are compared
// with std::string::size().
constexpr size_t kMaxStartPath = 1024;
// Inclusive upper bound for width, height and the two minimum sizes.
constexpr int kMaxExtent = 16384;

// Turns a waitpid status into words for the log: a child ended by SIGKILL gives "signal 9", one
// that returned 2 from main gives "exit status 2".
std::string describeStatus(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

// Waits for the child up to `grace`, then kills it; returns how it ended.
std::string reap(pid_t pid, std::chrono::steady_clock::duration grace) {
  // The steady clock keeps a change of the system time from stretching or cutting the grace
  // period.
  auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (true) {
    // WNOHANG makes this a poll: 0 means the child still runs, so the loop sleeps 10 ms and asks
    // again. With a zero grace there is one poll, then the deadline has passed and the kill
    // follows at once.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return describeStatus(status);
    // An error other than an interrupted wait means there is no such child left to collect, so
    // neither waiting nor killing by this pid would make sense.
    if (r < 0 && errno != EINTR) return "gone";
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  // The blocking wait collects the killed child so that it does not stay as a zombie; a signal
  // that interrupts the wait only restarts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return "killed after " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(grace).count()) + " s";
}

}  // namespace

namespace window_channel {

// The keys here must match those windowOptionsFrom reads, as it rejects an object with one
// missing. The icon and the closing hook do not travel: the window process fills in its own on
// arrival.
common::Json windowOptionsToJson(const shell::WindowOptions& o) {
  return {
      {"name", o.name},           {"title", o.title},
      {"width", o.width},         {"height", o.height},
      {"minWidth", o.minWidth},   {"minHeight", o.minHeight},
      {"frameless", o.frameless}, {"background", {o.background[0], o.background[1], o.background[2], o.background[3]}},
      {"startPath", o.startPath}, {"hidden", o.hidden}};
}

// Checks each field in turn and returns the first failure, so a caller gets either complete
// options or an error, never a partly filled object. No key is optional, and unknown keys are
// ignored.
common::Result<shell::WindowOptions> windowOptionsFrom(const common::Json& j) {
  if (!j.is_object()) return common::fail("window options must be an object");
  shell::WindowOptions o;
  auto str = [&](const char* key, std::string& out, size_t limit) -> common::Status {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return common::fail(std::string(key) + " must be a string");
    // The size is checked through a reference, before the string is copied.
    if (it->get_ref<const std::string&>().size() > limit) return common::fail(std::string(key) + " is too long");
    out = it->get<std::string>();
    return {};
  };
  auto num = [&](const char* key, int& out, int low) -> common::Status {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return common::fail(std::string(key) + " must be an integer");
    // Read as 64 bits and narrowed only after the range check; 4294967297 read straight into a
    // 32-bit int could pass as 1.
    auto v = it->get<int64_t>();
    if (v < low || v > kMaxExtent) return common::fail(std::string(key) + " out of range");
    out = static_cast<int>(v);
    return {};
  };
  auto flag = [&](const char* key, bool& out) -> common::Status {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return common::fail(std::string(key) + " must be a boolean");
    out = it->get<bool>();
    return {};
  };
  TRY(str("name", o.name, kMaxWindowName));
  if (o.name.empty()) return common::fail("name must not be empty");
  TRY(str("title", o.title, kMaxStartPath));
  TRY(str("startPath", o.startPath, kMaxStartPath));
  if (!o.startPath.starts_with("/")) return common::fail("startPath must be a path");
  TRY(num("width", o.width, 1));
  TRY(num("height", o.height, 1));
  // A minimum size may be 0, whereas the width and height above must be at least 1. Nothing
  // compares the minimum with the actual size.
  TRY(num("minWidth", o.minWidth, 0));
  TRY(num("minHeight", o.minHeight, 0));
  TRY(flag("frameless", o.frameless));
  TRY(flag("hidden", o.hidden));
  auto bg = j.find("background");
  if (bg == j.end() || !bg->is_array() || bg->size() != 4) return common::fail("background must be four bytes");
  for (size_t i = 0; i < 4; ++i) {
    const auto& v = (*bg)[i];
    // Only integers held as unsigned pass, so -1 and 1.5 are refused along with 256; the cast to a
    // byte then loses nothing.
    if (!v.is_number_unsigned() || v.get<uint64_t>() > 255) return common::fail("background must be four bytes");
    o.background[i] = static_cast<uint8_t>(v.get<uint64_t>());
  }
  return o;
}

}  // namespace window_channel

// Handle given to the window manager. It holds only a name and a weak host, so it may outlive both
// the window and the host; its methods return at once and report no failure.
class WindowProcessHost::RemoteWindow : public ManagedWindow {
 public:
  RemoteWindow(std::weak_ptr<WindowProcessHost> host, std::string name)
      : host_(std::move(host)), name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  void show() override { send(window_channel::kShow); }
  void hide() override { send(window_channel::kHide); }
  void restore() override { send(window_channel::kRestore); }
  void minimise() override { send(window_channel::kMinimise); }
  void focus() override { send(window_channel::kFocus); }
  void close() override { send(window_channel::kClose); }

 private:
  void send(const char* method) {
    auto host = host_.lock();
    if (!host) return;
    // Queued rather than sent directly, so that show() called right after createWindow runs after
    // the task that builds the window. Sent at once, it would find the entry still at generation 0
    // and be dropped.
    host->post([weak = host_, method, name = name_] {
      if (auto h = weak.lock()) h->sendToWindow(method, name);
    });
  }
  std::weak_ptr<WindowProcessHost> host_;
  std::string name_;
};

common::Result<StartedWindowProcess> StartedWindowProcess::start(const std::string& program,
                                                                 const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec on both ends keeps other programs started by this process from inheriting them.
  // A stray copy of the child's end would keep the socket open after the child died, and its end
  // would go unnoticed.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return common::fail(std::string("no socket pair: ") + std::strerror(errno));
  common::UniqueFd ours(fds[0]), theirs(fds[1]);
  std::vector<std::string> argv = {program, window_channel::kChannelFdFlag + std::to_string(kChildChannelFd)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // The pointers refer into argv's strings, so argv must not change or go out of scope before
  // posix_spawn returns. The same holds for env and cenv below.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto its own number would keep close-on-exec: move that end out of the way first.
  if (theirs.get() == kChildChannelFd) theirs.reset(fcntl(fds[1], F_DUPFD_CLOEXEC, kChildChannelFd + 1));
  // Runs in the child before the new program starts. The copy made by dup2 has no close-on-exec
  // flag, so descriptor 3 survives while the originals close. If our own end happens to be 3, it
  // is replaced only in the child.
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), kChildChannelFd);
  // The proxy variables as the program's preference stands now, not as it stood at start-up.
  std::vector<std::string> env = proxyenv::childEnvironment();
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno, and takes the program as
  // a path without searching PATH.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return common::fail(program + " did not start: " + std::strerror(rc));
  // Our end moves into the result; the child's end closes here with `theirs`, leaving the child as
  // its holder.
  return StartedWindowProcess(pid, std::move(ours));
}

// The source is left with pid -1, so its destructor does not kill the process that has just
// changed hands.
StartedWindowProcess::StartedWindowProcess(StartedWindowProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), channel_(std::move(other.channel_)) {}

StartedWindowProcess& StartedWindowProcess::operator=(StartedWindowProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far is killed before the new one is taken over; otherwise nobody would
    // be left to reap it.
    end();
    pid_ = std::exchange(other.pid_, -1);
    channel_ = std::move(other.channel_);
  }
  return *this;
}

StartedWindowProcess::~StartedWindowProcess() { end(); }

// Does nothing to a process once its pid has been taken, by a move or by ensureProcess. Otherwise
// the child is killed with no grace, unless it has already exited.
void StartedWindowProcess::end() {
  channel_.reset();
  if (pid_ > 0) (void)reap(std::exchange(pid_, -1), std::chrono::steady_clock::duration::zero());
}

WindowProcessHost::WindowProcessHost(std::weak_ptr<shell::ResidentApplication> app, Options options)
    : app_(std::move(app)), options_(std::move(options)) {
  // Started in the constructor's body, when all members exist; the loop just waits until the first
  // task is posted.
  sequencer_ = std::thread([this] { sequencerLoop(); });
}

WindowProcessHost::~WindowProcessHost() { shutdown(); }

void WindowProcessHost::adopt(StartedWindowProcess process) {
  std::lock_guard lock(mu_);
  // When stopping, or when a process already runs, the argument is left untouched, and its
  // destructor kills the child. An earlier adopted process still waiting is replaced and ended
  // likewise.
  if (!stopping_ && !process_) started_.emplace(std::move(process));
}

void WindowProcessHost::post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  // Tasks posted after shutdown began are dropped silently, so the task that ends the process
  // stays the last in the queue.
  if (stopping_) return;
  tasks_.push_back(std::move(task));
  cv_.notify_one();
}

void WindowProcessHost::sequencerLoop() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      // The wait ends with an empty queue only when stopping, so tasks still queued at shutdown
      // are run before the thread leaves.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Run without the mutex: tasks lock it themselves, and it is not recursive.
    task();
  }
}

// Blocks until the queue has drained and the child is gone. It must not run on the sequencer,
// which cannot join itself. A later call, such as the destructor's after the owner's, returns at
// the first check.
void WindowProcessHost::shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // The end of the process is the last task; anything queued before it still runs.
    tasks_.push_back([this] {
      std::shared_ptr<Process> process;
      std::optional<StartedWindowProcess> unused;
      {
        std::lock_guard lock(mu_);
        process = process_;
        // An adopted process that no window ever used is taken out here and killed when this local
        // goes out of scope, outside the lock.
        unused.swap(started_);
      }
      if (process) endProcess(process->generation, true);
    });
    stopping_ = true;
    cv_.notify_one();
  }
  if (sequencer_.joinable()) sequencer_.join();
}

// The callback runs on the sequencer thread without the mutex held, so it may call back into the
// host, but a long one delays all window commands.
void WindowProcessHost::setWindowLost(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(mu_);
  windowLost_ = std::move(callback);
}

std::shared_ptr<ManagedWindow> WindowProcessHost::createWindow(const shell::WindowOptions& options) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return nullptr;
    // Generation 0 marks a window that no process has yet. The entry is made before the task is
    // queued, so hasWindow counts the window from now on. An entry of the same name is
    // overwritten.
    windows_[options.name] = WindowEntry{0, options.closingHook};
  }
  auto window = std::make_shared<RemoteWindow>(weak_from_this(), options.name);
  // Capturing plain `this` is enough for sequencer tasks, because the destructor's shutdown has
  // the queue run out and the thread joined before the members go.
  post([this, options] {
    auto channel = ensureProcess();
    {
      std::lock_guard lock(mu_);
      auto it = windows_.find(options.name);
      if (it == windows_.end()) return;  // closed before it was built
      if (!channel) {
        windows_.erase(it);
      } else {
        // From here on commands and events for this window are matched to this process. Reading
        // process_ after ensureProcess is sound because it is replaced and reset only on this
        // thread.
        it->second.generation = process_->generation;
      }
    }
    if (!channel) {
      std::function<void(const std::string&)> lost;
      {
        std::lock_guard lock(mu_);
        lost = windowLost_;
      }
      // The caller already holds a handle, so a process that failed to start is reported as a lost
      // window.
      if (lost) lost(options.name);
      return;
    }
    channel->call(window_channel::kCreate, common::Json::array({window_channel::windowOptionsToJson(options)}),
                  [name = options.name](common::Result<common::Json> r) {
                    if (!r) common::logf("window {}: not created: {}", name, r.error().text());
                  });
  });
  return window;
}

void WindowProcessHost::sendToWindow(const std::string& method, const std::string& name) {
  std::shared_ptr<shell::Channel> channel;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(name);
    // Drops commands for a window that is gone, not built yet, or belonging to another process
    // than the current one.
    if (it == windows_.end() || !process_ || process_->generation != it->second.generation) return;
    channel = process_->channel;
  }
  channel->call(method, common::Json::array({name}), [](common::Result<common::Json>) {});
}

// Returns the running process's channel, or starts a process: the adopted one if there is one,
// else a new one. Null means the start failed. May block for about a second while an old process
// is reaped.
std::shared_ptr<shell::Channel> WindowProcessHost::ensureProcess() {
  {
    std::lock_guard lock(mu_);
    if (process_ && !process_->ending && !process_->channel->closed()) return process_->channel;
  }
  // A process that is still going (or died unnoticed) is reaped first: two web engines must
  // never share the website-data folder.
  std::shared_ptr<Process> old;
  {
    std::lock_guard lock(mu_);
    old = process_;
  }
  if (old) endProcess(old->generation, false);

  std::optional<StartedWindowProcess> started;
  {
    std::lock_guard lock(mu_);
    started.swap(started_);
  }
  if (!started) {
    auto fresh = StartedWindowProcess::start(options_.program, options_.args);
    if (!fresh) {
      common::logf("window process: {}", fresh.error().text());
      return nullptr;
    }
    started.emplace(std::move(*fresh));
  }
  // Takes the pid and socket out of the starter object, whose destructor would otherwise kill the
  // process at the end of this function.
  pid_t pid = std::exchange(started->pid_, -1);
  common::UniqueFd ours = std::move(started->channel_);

  auto process = std::make_shared<Process>();
  process->pid = pid;
  {
    std::lock_guard lock(mu_);
    // Incremented before use, so the first process is generation 1 and 0 stays free for windows
    // still being built.
    process->generation = ++generations_;
  }
  uint64_t generation = process->generation;
  auto weak = weak_from_this();
  // The channel needs itself in its call handler; the handler holds it weakly.
  auto self = std::make_shared<std::weak_ptr<shell::Channel>>();
  shell::Channel::Handlers handlers;
  handlers.onCall = [weak, generation, self](shell::ChannelCall call) {
    auto host = weak.lock();
    auto channel = self->lock();
    if (host && channel) host->callArrived(generation, channel, std::move(call));
  };
  handlers.onCancel = [weak, generation](uint64_t id) {
    if (auto host = weak.lock()) host->cancelArrived(generation, id);
  };
  handlers.onEvent = [weak, generation](shell::ChannelEvent event) {
    if (auto host = weak.lock()) host->eventArrived(generation, event);
  };
  handlers.onClosed = [weak, generation](const std::string&) {
    if (auto host = weak.lock())
      host->post([weak, generation] {
        if (auto h = weak.lock()) h->endProcess(generation, false);
      });
  };
  process->channel = std::make_shared<shell::Channel>(ours.release(), std::move(handlers));
  *self = process->channel;
  {
    std::lock_guard lock(mu_);
    process_ = process;
  }
  return process->channel;
}

// Sequencer thread only. `expected` chooses the grace, 5 s against 1 s, and whether the end is
// logged as unexpected. Repeating it for a generation already ended does nothing.
void WindowProcessHost::endProcess(uint64_t generation, bool expected) {
  std::shared_ptr<Process> process;
  {
    std::lock_guard lock(mu_);
    if (!process_ || process_->generation != generation) return;
    process = process_;
    // Set before the wait, which runs without the mutex: meanwhile liveChannel, hasWindow and
    // saveFileDialog treat the process as gone.
    process->ending = true;
  }
  // A window process that ends while the program quits (a signal to the whole group) is no loss.
  auto app = app_.lock();
  bool unexpected = !expected && app && !app->runContext()->done();
  process->channel->close();  // the window process quits when its channel ends
  std::string how = reap(process->pid, expected ? kEndGrace : 1s);

  std::vector<common::ContextPtr> calls;
  std::vector<std::string> lost;
  std::function<void(const std::string&)> lostHook;
  {
    std::lock_guard lock(mu_);
    if (process_ == process) process_.reset();
    for (auto it = calls_.begin(); it != calls_.end();) {
      // Entries are only collected under the lock. Cancelling a context or running the hook there
      // could lead back into the host and deadlock on the mutex.
      if (it->first.first == generation) {
        calls.push_back(it->second);
        it = calls_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = windows_.begin(); it != windows_.end();) {
      // Windows at generation 0 stay. When ensureProcess ends old process 1 while building a new
      // window, the windows of generation 1 are lost, but the new one still has 0 and goes to
      // process 2.
      if (it->second.generation == generation) {
        lost.push_back(it->first);
        it = windows_.erase(it);
      } else {
        ++it;
      }
    }
    lostHook = windowLost_;
  }
  // Calls the page can no longer receive answers to stop now.
  for (auto& ctx : calls) ctx->cancel();
  if (unexpected) {
    common::logf("window process ended unexpectedly ({}); {} call(s) in flight cancelled", how, calls.size());
  } else if (!calls.empty()) {
    common::logf("window process ended ({}); {} call(s) in flight cancelled", how, calls.size());
  }
  if (lostHook) {
    for (const auto& name : lost) lostHook(name);
  }
}

// Runs a page's call on a background worker and replies on the channel it came by. The entry in
// calls_ decides who finishes the call: the worker replies only if it removes the entry itself,
// not if cancelArrived or endProcess did so first.
void WindowProcessHost::callArrived(uint64_t generation, const std::shared_ptr<shell::Channel>& channel,
                                    shell::ChannelCall call) {
  auto app = app_.lock();
  if (!app) {
    (void)channel->reply(call.id, common::fail("the program is quitting"));
    return;
  }
  // The generation is part of the key because call ids can repeat between processes: call 7 of
  // process 1 is {1, 7}, call 7 of process 2 is {2, 7}.
  auto key = std::make_pair(generation, call.id);
  auto ctx = common::Context::withCancel(app->runContext());
  {
    std::lock_guard lock(mu_);
    if (calls_.contains(key)) {
      (void)channel->reply(call.id, common::fail("bridge: a call with this id is still running"));
      return;
    }
    calls_[key] = ctx;
  }
  std::weak_ptr<shell::Channel> weakChannel = channel;
  auto task = [weak = weak_from_this(), weakApp = app_, weakChannel, key, ctx, call = std::move(call)] {
    auto app = weakApp.lock();
    common::Result<common::Json> result = common::fail("the program is quitting");
    if (app) result = app->bindings().call(call.method, shell::CallInfo{call.window, ctx}, call.args);
    bool current = false;
    if (auto host = weak.lock()) {
      std::lock_guard lock(host->mu_);
      auto it = host->calls_.find(key);
      // The context is compared too: after a cancel the same id may be in use by a newer call,
      // whose entry must stay.
      if (it != host->calls_.end() && it->second == ctx) {
        host->calls_.erase(it);
        current = true;
      }
    }
    // A cancelled call was answered already by the window process.
    if (!current || ctx->done()) return;
    if (auto channel = weakChannel.lock()) (void)channel->reply(call.id, result);
  };
  // On refusal the entry is taken back, or it would count as in flight. The id comes from `key`,
  // since `call` was moved into the task.
  if (!app->runInBackground(std::move(task))) {
    {
      std::lock_guard lock(mu_);
      calls_.erase(key);
    }
    (void)channel->reply(key.second, common::fail("the program is quitting"));
  }
}

void WindowProcessHost::cancelArrived(uint64_t generation, uint64_t id) {
  common::ContextPtr ctx;
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find({generation, id});
    // Not found means the call has finished or its process was ended; a late cancel is then
    // ignored.
    if (it == calls_.end()) return;
    ctx = it->second;
    calls_.erase(it);
  }
  ctx->cancel();
}

void WindowProcessHost::eventArrived(uint64_t generation, const shell::ChannelEvent& event) {
  if (!event.data.is_string()) return;
  std::string name = event.data.get<std::string>();
  if (event.name == window_channel::kClosingEvent) {
    std::function<void(shell::ClosingEvent&)> hook;
    {
      std::lock_guard lock(mu_);
      auto it = windows_.find(name);
      // An event from an earlier process must not act on a window of the same name that now
      // belongs to a newer one.
      if (it == windows_.end() || it->second.generation != generation) return;
      hook = it->second.closingHook;
    }
    // The hook may wait for the window process; never on its reader thread.
    runInBackground([weak = weak_from_this(), hook, name] {
      shell::ClosingEvent closing;
      if (hook) hook(closing);
      if (closing.cancelled()) return;
      if (auto host = weak.lock())
        host->post([weak, name] {
          if (auto h = weak.lock()) h->sendToWindow(window_channel::kClose, name);
        });
    });
  } else if (event.name == window_channel::kDestroyedEvent) {
    bool last = false;
    {
      std::lock_guard lock(mu_);
      auto it = windows_.find(name);
      if (it == windows_.end() || it->second.generation != generation) return;
      windows_.erase(it);
      last = std::none_of(windows_.begin(), windows_.end(),
                          [&](const auto& w) { return w.second.generation == generation; });
    }
    // A released window takes the web engine with it. The check runs again in order on the
    // sequencer: a window created in the meantime keeps the process.
    if (last && !options_.keepProcess) {
      post([this, generation] {
        {
          std::lock_guard lock(mu_);
          // Looks only for windows of this generation. One whose build task is queued behind this
          // check still has 0, so the old process ends and that task starts another.
          for (const auto& [n, w] : windows_) {
            if (w.generation == generation) return;
          }
        }
        endProcess(generation, true);
      });
    }
  }
}

void WindowProcessHost::emit(const std::string& name, const common::Json& data) {
  if (auto channel = liveChannel()) (void)channel->emitText(shell::eventMessage(name, data));
}

void WindowProcessHost::emitText(const std::string& name, std::string_view payloadJson) {
  if (auto channel = liveChannel()) (void)channel->emitText(shell::eventMessageText(name, payloadJson));
}

// With no window process an event is dropped: a page that comes later reads the state afresh.
std::shared_ptr<shell::Channel> WindowProcessHost::liveChannel() {
  std::lock_guard lock(mu_);
  return process_ && !process_->ending ? process_->channel : nullptr;
}

bool WindowProcessHost::hasWindow() {
  std::lock_guard lock(mu_);
  if (!process_ || process_->ending || !process_->channel) return false;
  // A process kept after its last window went (under automation) has no page to show events.
  const uint64_t generation = process_->generation;
  return std::any_of(windows_.begin(), windows_.end(), [&](const auto& w) {
    return w.second.generation == generation || w.second.generation == 0;  // 0: being built
  });
}

void WindowProcessHost::runInBackground(std::function<void()> task) {
  if (auto app = app_.lock()) app->runInBackground(std::move(task));
}

// The wait occupies a background task for the whole delay, and the task is skipped if the wait on
// the run context returns true.
void WindowProcessHost::runAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  auto app = app_.lock();
  if (!app) return;
  app->runInBackground([run = app->runContext(), delay, task = std::move(task)] {
    if (!run->waitFor(delay)) task();
  });
}

// Goes straight to the channel instead of through the sequencer, so the user's thinking time does
// not hold up other window tasks. The caller's thread blocks until the answer, with the mutex
// released.
common::Result<std::string> WindowProcessHost::saveFileDialog(const shell::SaveDialogOptions& options) {
  std::shared_ptr<shell::Channel> channel;
  {
    std::lock_guard lock(mu_);
    if (process_ && !process_->ending) channel = process_->channel;
  }
  if (!channel) return common::fail("the window is closed");
  auto result = TRY(channel->callAndWait(window_channel::kSaveDialog, common::Json::array({shell::toJson(options)})));
  if (!result.is_string()) return common::fail("the save dialog gave no path");
  return result.get<std::string>();
}

size_t WindowProcessHost::callsInFlight() {
  std::lock_guard lock(mu_);
  return calls_.size();
}

// Still gives the pid while the process is being ended; it becomes 0 once endProcess has reaped it
// and dropped the record. An adopted process not yet used by a window is not reported.
pid_t WindowProcessHost::windowProcess() {
  std::lock_guard lock(mu_);
  return process_ ? process_->pid : 0;
}

}  // namespace nbr::frontend
