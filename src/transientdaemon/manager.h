#pragma once

// The session-only daemon: makes sure a daemon of the expected version answers, starting one
// through the launcher when none does, and stops the one it started.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backendclient/client.h"
#include "common/context.h"
#include "common/error.h"
#include "transientdaemon/launcher.h"
#include "transientdaemon/process.h"

namespace nbr::transientdaemon {

// The two daemon calls the manager needs.
class StatusClient {
 public:
  virtual ~StatusClient() = default;
  virtual backendclient::ConnectionView GetStatus(const common::ContextPtr& ctx, const std::string& policy) = 0;
  virtual common::Status ShutdownDaemon(const common::ContextPtr& ctx, const std::string& policy) = 0;
};

class ControlStatusClient : public StatusClient {
 public:
  explicit ControlStatusClient(backendclient::Config config) : client_(std::move(config)) {}
  backendclient::ConnectionView GetStatus(const common::ContextPtr& ctx, const std::string& policy) override {
    return client_.GetStatus(ctx, policy);
  }
  common::Status ShutdownDaemon(const common::ContextPtr& ctx, const std::string& policy) override {
    return client_.ShutdownDaemon(ctx, policy);
  }

 private:
  backendclient::Client client_;
};

inline constexpr std::chrono::milliseconds ReadyTimeout{20000};
inline constexpr std::chrono::milliseconds ReadyTick{100};
inline constexpr std::chrono::milliseconds RestartDelay{500};
inline constexpr int MaxRestarts = 2;
inline constexpr std::chrono::milliseconds StopTimeout{120000};

struct Timings {
  std::chrono::milliseconds readyTimeout = ReadyTimeout;
  std::chrono::milliseconds readyTick = ReadyTick;
  std::chrono::milliseconds restartDelay = RestartDelay;
  std::chrono::milliseconds stopTimeout = StopTimeout;
};

class Manager {
 public:
  // `client` or `launcher` may be null (a platform without transient daemons).
  Manager(std::shared_ptr<StatusClient> client, std::shared_ptr<Launcher> launcher, const std::string& version,
          Timings timings = {});
  // The program's manager: the control client of `config` and the pkexec launcher.
  static std::unique_ptr<Manager> New(const backendclient::Config& config, const std::string& version = {});
  // A child still running is sent SIGKILL; one that cannot be stopped is left running.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Blocks until a daemon of the expected version answers, the start failed or the wait ran out.
  common::Status Ensure(const common::ContextPtr& ctx);
  // Stops the daemon this manager started, if any.
  common::Status Stop(const common::ContextPtr& ctx);
  std::optional<common::Error> LastError() const;
  // Whether a started process is held and has not ended.
  bool OwnsProcess();

 private:
  enum class Online { Yes, OtherVersion, No };
  Online online(const common::ContextPtr& ctx);
  common::Status waitReady(const common::ContextPtr& ctx, std::unique_ptr<ChildProcess> p);
  // Drops the held process when it has ended, keeping its error.
  void reapHeld();
  // Keeps `p` until its waiter has finished; a process whose exit was never seen is still waited for.
  void retire(std::unique_ptr<ChildProcess> p);
  common::Status setLastError(common::Status s);

  std::shared_ptr<StatusClient> client_;
  std::shared_ptr<Launcher> launcher_;
  std::string expectedVersion_;
  Timings timings_;

  mutable std::mutex mu_;
  std::unique_ptr<ChildProcess> process_;
  std::vector<std::unique_ptr<ChildProcess>> retired_;
  std::optional<common::Error> lastErr_;
};

// For a manager that may be absent.
common::Status Ensure(Manager* m, const common::ContextPtr& ctx);
common::Status Stop(Manager* m, const common::ContextPtr& ctx);
std::optional<common::Error> LastError(const Manager* m);

}  // namespace nbr::transientdaemon
