#pragma once

// The fault switches in force. The first fault that matches a request applies to it and uses up
// one of its `times`; a fault whose count reaches zero is dropped. Thread-safe.

#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "sim_daemon.h"

namespace nbr::simdaemon {

class FaultSet {
 public:
  void add(Fault fault);
  void clear();
  // The fault for a request to `path` over `transport`, if any.
  std::optional<Fault> take(const std::string& path, const std::string& transport);

 private:
  std::mutex mu_;
  std::list<Fault> faults_;
};

}  // namespace nbr::simdaemon
