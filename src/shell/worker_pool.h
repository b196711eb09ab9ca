#pragma once

// Threads for bound calls and short background tasks. Calls may block for minutes (daemon
// operations), so the pool grows up to a limit instead of queueing behind a slow call; idle
// threads stay for reuse.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nbr::shell {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads = 32);
  ~WorkerPool();  // stops and joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task; false once the pool has stopped.
  bool submit(std::function<void()> task);
  // Lets running tasks finish, drops queued ones and joins every thread.
  void stop();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t maxThreads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace nbr::shell
