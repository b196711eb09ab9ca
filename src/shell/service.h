#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"

namespace nbr::shell {

// A long-lived part of the program started when the loop starts and stopped at quit.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string serviceName() const = 0;
  // A failure ends the run with that error. `ctx` ends when the program quits.
  virtual common::Status serviceStartup(const common::ContextPtr& ctx) = 0;
  virtual void serviceShutdown() = 0;
};

}  // namespace nbr::shell
