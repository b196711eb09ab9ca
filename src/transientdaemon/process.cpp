/*
 * Starts a child process and watches it from one thread until its exit is known. StartSupervised
 * creates the pipe, the eventfd and the pidfd and hands them to a SupervisedProcess, whose thread
 * polls all three. Once the child is reaped, the thread runs the clean-up, turns the wait status
 * into a Status, lets the mapper change it, appends the kept output to a failure and posts it to
 * the shared ExitQueue. A child that outlives the grace given by the destructor is abandoned, and
 * then nothing is posted.
 */
#include "transientdaemon/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/spawn_setup.h"
#include "serviceinstall/linuxadapter/runner.h"

namespace nbr::transientdaemon {

using common::Error;
using common::fail;
using common::Status;
using common::UniqueFd;

void ExitQueue::Post(Status result) {
  {
    std::lock_guard lock(mu_);
    // posted_ stays true after the result is taken, so a later Post cannot refill an emptied
    // queue.
    if (posted_) return;
    posted_ = true;
    result_ = std::move(result);
  }
  cv_.notify_all();
}

bool ExitQueue::Posted() const {
  std::lock_guard lock(mu_);
  return posted_;
}

std::optional<Status> ExitQueue::TryReceive() {
  std::lock_guard lock(mu_);
  // A moved-from optional would still hold a value; the exchange empties it, so one receiver gets
  // the result.
  return std::exchange(result_, std::nullopt);
}

std::optional<Status> ExitQueue::Receive(const common::ContextPtr& ctx, Clock::time_point until) {
  // The callback holds the queue, so it may run after this call has returned.
  auto self = shared_from_this();
  // Registered before mu_ is taken, because the callback locks mu_ itself.
  auto registration = ctx->onDone([self] {
    // Taking the lock orders this wake after the waiter's last look at the context.
    { std::lock_guard lock(self->mu_); }
    self->cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto ready = [&] { return result_.has_value() || ctx->done(); };
  if (until == Clock::time_point::max())
    cv_.wait(lock, ready);
  else
    cv_.wait_until(lock, until, ready);
  // A result wins over an ended context; nullopt means the context ended, the time passed or
  // another receiver took it.
  return std::exchange(result_, std::nullopt);
}

size_t BoundedOutput::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (data.size() >= Limit) {
    buf_.assign(data.substr(data.size() - Limit));
  } else {
    buf_.append(data);
    // Drops the oldest bytes: 4000 kept plus 200 new make 4200, so the first 104 go.
    if (buf_.size() > Limit) buf_.erase(0, buf_.size() - Limit);
  }
  return data.size();
}

std::string BoundedOutput::Text() const {
  constexpr std::string_view space = " \t\n\r\v\f";
  std::lock_guard lock(mu_);
  size_t first = buf_.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return buf_.substr(first, buf_.find_last_not_of(space) - first + 1);
}

Status PkexecExitMapping(Status result) {
  if (result) return result;
  if (const auto* code = result.error().find<linuxadapter::ExitCode>()) {
    if (code->value == 126) return fail(result.error().replaceText("用户取消了 polkit 管理员授权"));
    if (code->value == 127)
      return fail(result.error().replaceText("未获得 polkit 管理员授权；请确认桌面已运行授权代理并使用管理员账户认证"));
  }
  return result;
}

namespace {

// Reads taken from standard error after the exit: what is already in the pipe, not what a
// process left behind keeps writing.
constexpr int DrainReadsAfterExit = 16;

class SupervisedProcess final : public ChildProcess {
 public:
  SupervisedProcess(pid_t pid, UniqueFd pidfd, UniqueFd errRead, UniqueFd wake, SupervisedCommand command)
      : pid_(pid),
        pidfd_(std::move(pidfd)),
        errRead_(std::move(errRead)),
        wake_(std::move(wake)),
        command_(std::move(command)),
        done_(std::make_shared<ExitQueue>()) {
    // Started last, when every member the thread uses has been initialised.
    waiter_ = std::thread([this] { supervise(); });
  }

  ~SupervisedProcess() override {
    // Without a posted result the child may still run: kill it, then wake the thread to start the
    // grace period. The join keeps the members alive until the thread is done with them.
    if (!done_->Posted()) {
      (void)Kill();
      uint64_t one = 1;
      (void)!write(wake_.get(), &one, sizeof one);
    }
    waiter_.join();
  }

  std::shared_ptr<ExitQueue> Done() const override { return done_; }

  Status Kill() override {
    // Through the pidfd: a pid reaped and reused meanwhile is never signalled.
    if (syscall(SYS_pidfd_send_signal, pidfd_.get(), command_.killSignal, nullptr, 0) == 0 || errno == ESRCH) return {};
    return fail(Error::fromErrno(errno, "kill " + std::to_string(pid_)));
  }

 private:
  // False means end of file or a real error, so the caller stops watching the pipe; an interrupted
  // or empty read returns true.
  bool readOutput() {
    char buf[65536];
    ssize_t n = read(errRead_.get(), buf, sizeof buf);
    if (n > 0) {
      output_.Write(std::string_view(buf, static_cast<size_t>(n)));
      return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
  }

  void supervise() {
    std::optional<Clock::time_point> abandonAt;
    pollfd fds[3] = {{pidfd_.get(), POLLIN, 0}, {errRead_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      int timeout = -1;
      if (abandonAt) {
        // Recomputed on each pass, so a child that keeps writing cannot extend the grace.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*abandonAt - Clock::now()).count();
        // Left running: it stays unreaped and its clean-up does not run, as it may still use the files.
        if (left <= 0) return;
        timeout = static_cast<int>(left);
      }
      int n = poll(fds, 3, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // At end of file the pipe would stay ready and the loop would spin; poll ignores a negative
      // descriptor.
      if (fds[1].revents != 0 && !readOutput()) fds[1].fd = -1;
      if (fds[2].revents != 0) {
        uint64_t count = 0;
        (void)!read(wake_.get(), &count, sizeof count);
        fds[2].fd = -1;
        abandonAt = Clock::now() + command_.abandonGrace;
      }
      // Only the pidfd ends the loop normally: a child may close its standard error and run on.
      if (fds[0].revents != 0) break;
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    for (int i = 0; fds[1].fd >= 0 && i < DrainReadsAfterExit && readOutput(); ++i) {
    }
    errRead_.reset();
    // Runs before the post, so whoever receives the result finds the clean-up done.
    if (command_.cleanup) command_.cleanup();
    Status result;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      result = fail(linuxadapter::ExitError(WEXITSTATUS(status), ""));
    } else if (WIFSIGNALED(status)) {
      result = fail("signal: " + std::to_string(WTERMSIG(status)));
    }
    // The mapper sees the bare exit result, success included. Output is added afterwards, so a
    // text it puts in place still ends with what the child wrote.
    if (command_.mapError) result = command_.mapError(std::move(result));
    if (!result) {
      std::string text = output_.Text();
      if (!text.empty()) result = fail(result.error().replaceText(result.error().text() + ": " + text));
    }
    done_->Post(std::move(result));
  }

  pid_t pid_;
  UniqueFd pidfd_;
  UniqueFd errRead_;
  UniqueFd wake_;
  SupervisedCommand command_;
  BoundedOutput output_;
  std::shared_ptr<ExitQueue> done_;
  std::thread waiter_;
};

}  // namespace

// The clean-up has one owner at a time: failStart until the command is moved into the
// SupervisedProcess, then its thread.
common::Result<std::unique_ptr<ChildProcess>> StartSupervised(SupervisedCommand command) {
  auto failStart = [&](Error e) -> common::Result<std::unique_ptr<ChildProcess>> {
    if (command.cleanup) command.cleanup();
    return fail(std::move(e));
  };
  if (command.argv.empty()) return failStart(Error::make("run: empty argument vector"));
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return failStart(Error::fromErrno(errno, "pipe"));
  UniqueFd errRead(fds[0]), errWrite(fds[1]);
  // Only our end: the child's standard error stays blocking.
  fcntl(errRead.get(), F_SETFL, fcntl(errRead.get(), F_GETFL) | O_NONBLOCK);
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return failStart(Error::fromErrno(errno, "eventfd"));

  common::SpawnSetup setup;
  posix_spawn_file_actions_addopen(setup.actions(), 1, "/dev/null", O_WRONLY, 0);
  // The duplicate on descriptor 2 survives the exec, while the close-on-exec originals do not.
  posix_spawn_file_actions_adddup2(setup.actions(), errWrite.get(), 2);
  auto argv = common::cArray(command.argv);
  auto envp = common::cArray(command.env);
  pid_t pid = -1;
  // posix_spawn returns its error code instead of setting errno, hence rc below.
  int rc = posix_spawn(&pid, command.argv[0].c_str(), setup.actions(), setup.attributes(), argv.data(), envp.data());
  if (rc != 0) return failStart(Error::fromErrno(rc, "exec: \"" + command.argv[0] + "\""));
  // While this copy stayed open, the read end would never reach end of file.
  errWrite.reset();
  // The child has not been waited for, so its pid cannot have been reused even if it has already
  // exited.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    Error e = Error::fromErrno(errno, "pidfd_open");
    // Without a pidfd it cannot be supervised, so it is killed and reaped before failStart runs
    // the clean-up.
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return failStart(e);
  }
  return std::unique_ptr<ChildProcess>(
      new SupervisedProcess(pid, std::move(pidfd), std::move(errRead), std::move(wake), std::move(command)));
}

}  // namespace nbr::transientdaemon
