/*
 * Runs tasks on threads started on demand, up to a limit. Callers queue under mu_, workers take
 * tasks in order and run them unlocked, and stopping drops the queue before joining.
 */
#include "shell/worker_pool.h"

namespace nbr::shell {

WorkerPool::WorkerPool(size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  // idle_ still counts a notified thread that has not woken yet: with one idle, a second quick
  // submit sees 1 < 2 and adds a thread.
  if (idle_ < tasks_.size() && threads_.size() < maxThreads_) {
    threads_.emplace_back([this] { loop(); });
  } else {
    cv_.notify_one();
  }
  return true;
}

void WorkerPool::stop() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(tasks_);
    threads.swap(threads_);
    cv_.notify_all();
  }
  dropped.clear();
  // Joined without mu_, which a worker needs to see stopping_.
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // stop() from inside a task: the thread ends on its own after it returns
    } else {
      t.join();
    }
  }
}

void WorkerPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (stopping_) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    // Destroys the captures while mu_ is free.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace nbr::shell
