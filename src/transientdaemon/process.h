#pragma once

// A started daemon process under supervision: one waiter thread per process waits for its end,
// keeps the last of its standard error, runs the clean-up and posts the exit result once.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/unique_fd.h"

namespace nbr::transientdaemon {

using common::Clock;

// Holds one exit result; the first one posted is kept and posting never blocks.
class ExitQueue : public std::enable_shared_from_this<ExitQueue> {
 public:
  void Post(common::Status result);
  bool Posted() const;
  // Takes the result when there is one.
  std::optional<common::Status> TryReceive();
  // Waits for the result until `ctx` ends or `until` passes, whichever comes first.
  std::optional<common::Status> Receive(const common::ContextPtr& ctx,
                                        Clock::time_point until = Clock::time_point::max());

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool posted_ = false;
  std::optional<common::Status> result_;
};

// The last 4096 bytes written; a write always accepts everything.
class BoundedOutput {
 public:
  static constexpr size_t Limit = 4096;
  size_t Write(std::string_view data);
  // The kept bytes without surrounding white space.
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

class ChildProcess {
 public:
  // Ends supervision: a process still running is sent SIGKILL and given a short grace to end.
  virtual ~ChildProcess() = default;
  // Gets exactly one result when the process has ended: none for exit status 0.
  virtual std::shared_ptr<ExitQueue> Done() const = 0;
  // SIGKILL to the process; success when it has already ended. Success does not mean it ended:
  // a process that became root cannot be signalled by the user.
  virtual common::Status Kill() = 0;
};

// Maps the raw exit result (an ExitCode payload for a non-zero exit).
using ErrorMapper = std::function<common::Status(common::Status)>;

// pkexec's own exits: 126 the dialog was dismissed, 127 not authorised.
common::Status PkexecExitMapping(common::Status result);

inline constexpr std::chrono::milliseconds DefaultAbandonGrace{1000};

struct SupervisedCommand {
  std::vector<std::string> argv;  // argv[0] absolute
  std::vector<std::string> env;
  std::function<void()> cleanup;  // runs once the process has ended; may be empty
  ErrorMapper mapError;           // may be empty
  // How long the destructor waits for a process it could not stop before leaving it behind.
  std::chrono::milliseconds abandonGrace = DefaultAbandonGrace;
  int killSignal = SIGKILL;  // tests use 0 to play a process that cannot be signalled
};

// Starts the process with standard input and output on /dev/null and standard error kept in a
// BoundedOutput. A failed start runs the clean-up and returns the start error unmapped.
common::Result<std::unique_ptr<ChildProcess>> StartSupervised(SupervisedCommand command);

}  // namespace nbr::transientdaemon
