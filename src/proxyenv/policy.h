#pragma once

// Whether the program's own HTTP requests use the proxy configuration of the environment the
// program was started in. One flag, read by request threads at every request.

#include <atomic>

namespace nbr::proxyenv {

class Policy {
 public:
  void Set(bool use) { use_.store(use, std::memory_order_relaxed); }
  bool Use() const { return use_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> use_{false};
};

}  // namespace nbr::proxyenv
