#pragma once

// While it lives, SIGTERM and SIGINT (a session ending, Ctrl+C) call the given function on the
// interface thread's main loop instead of killing the process, so a program quits as its user
// would: services stop in order and data is written out.

#include <functional>

namespace nbr::shell {

class QuitOnSignals {
 public:
  explicit QuitOnSignals(std::function<void()> quit);
  ~QuitOnSignals();
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;

 private:
  std::function<void()> quit_;
  unsigned term_ = 0;
  unsigned intr_ = 0;
};

}  // namespace nbr::shell
