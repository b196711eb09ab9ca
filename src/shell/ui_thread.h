#pragma once

// The interface thread owns every GTK and WebKit object. Other threads hand work over with
// `postToUi` (asynchronous, in order) or `runOnUi` (waits; runs inline on the interface thread).

#include <functional>
#include <memory>
#include <utility>

namespace nbr::shell {

// Marks the calling thread as the interface thread. Called once by the application.
void adoptUiThread();
bool onUiThread();

// Queues `fn` for the interface thread's main loop (an idle source). Calls keep their order.
// After `closeUiQueue` the work is dropped.
void postToUi(std::function<void()> fn);

// Runs `fn` on the interface thread and waits for it; inline when already there. Returns false
// (without running it) when the interface loop has ended.
bool runOnUi(const std::function<void()>& fn);

// Posts `fn(receiver)` only if the receiver still lives when the interface thread gets to it.
template <typename T, typename F>
void postToUi(std::weak_ptr<T> receiver, F fn) {
  postToUi([receiver = std::move(receiver), fn = std::move(fn)]() mutable {
    if (auto alive = receiver.lock()) fn(*alive);
  });
}

// Ends the hand-over: pending and later work is dropped and waiters are released. Called by the
// application when its loop ends.
void closeUiQueue();
// Opens the queue again (tests that run several loops in one process).
void reopenUiQueue();

}  // namespace nbr::shell
