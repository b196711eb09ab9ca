#pragma once

// Opens the developer-support page in the browser when the daemon asks for it: a poll at once,
// then every interval; each page at most once per run, and only an address on the maker's site.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "backendclient/client.h"
#include "common/context.h"
#include "common/error.h"

namespace nbr::frontend {

struct SupportPageTimings {
  std::chrono::milliseconds interval{10000};
  std::chrono::milliseconds request{6000};
};

class SupportPageOpener {
 public:
  struct Hooks {
    std::function<common::Status(const std::string&)> openURL;
    // The main window is starting the engine: a browser now would cover it.
    std::function<bool()> engineStartPending;
  };
  SupportPageOpener(const backendclient::Client* client, Hooks hooks, SupportPageTimings timings = {});
  ~SupportPageOpener();

  // Runs the polls on a task of its own until `ctx` ends or stop().
  void start(const common::ContextPtr& ctx);
  void stop();
  // One poll (the task's body).
  void poll(const common::ContextPtr& ctx);

 private:
  const backendclient::Client* client_;
  Hooks hooks_;
  SupportPageTimings timings_;
  uint64_t lastOpened_ = 0;  // the task's own
  common::ContextPtr ctx_;
  std::thread task_;
};

}  // namespace nbr::frontend
