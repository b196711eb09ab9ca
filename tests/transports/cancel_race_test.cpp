// A cancellation that arrives while a request finishes on its own must not reach the connection
// after the request has dropped it. A context runs its callbacks on the cancelling thread after
// it has marked itself ended, so the request thread can see the end, give up and free the
// connection while the cancel hook has yet to run. Run under the asan preset to see a fault.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "temp_dir.h"
#include "transports/transports.h"

namespace nbr::transports {
namespace {

using namespace std::chrono_literals;

constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

// Answers every request at once, one connection after the other (the client uses one at a time).
class InstantServer {
 public:
  explicit InstantServer(const std::string& path) {
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 16), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~InstantServer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }

 private:
  void run() {
    for (;;) {
      int conn = accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      std::string pending;
      char buf[4096];
      for (;;) {
        ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
          pending.erase(0, end + 4);
          if (send(conn, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL) < 0) break;
        }
      }
      close(conn);
    }
  }

  int listener_ = -1;
  std::thread thread_;
};

// Cancels the context it is handed after the given delay, on its own thread.
class Canceller {
 public:
  Canceller() : thread_([this] { run(); }) {}
  ~Canceller() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void cancelLater(common::ContextPtr ctx, std::chrono::microseconds delay) {
    std::lock_guard lock(mu_);
    ctx_ = std::move(ctx);
    delay_ = delay;
    cv_.notify_all();
  }

  void waitIdle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !ctx_; });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || ctx_; });
      if (stop_) return;
      common::ContextPtr ctx = ctx_;
      auto delay = delay_;
      lock.unlock();
      spin(delay);
      ctx->cancel();
      ctx.reset();
      lock.lock();
      ctx_.reset();
      cv_.notify_all();
    }
  }

  static void spin(std::chrono::microseconds delay) {
    auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  common::ContextPtr ctx_;
  std::chrono::microseconds delay_{};
  bool stop_ = false;
  std::thread thread_;
};

TEST(CancelRaceTest, LateCancellationNeverTouchesAFreedConnection) {
  nbr::testing::TempDir dir;
  const std::string path = dir / "instant.sock";
  InstantServer server(path);
  auto t = IPC("unix", path, 5s);
  ASSERT_TRUE(t) << t.error().text();

  Canceller canceller;
  std::mt19937 random(42);
  // Up to 400 µs: under the sanitizer a request takes longer than 50 µs, and with delays up to
  // that every request was cancelled before it was answered in some runs.
  std::uniform_int_distribution<int> micros(0, 400);
  int answered = 0, canceled = 0;
  for (int i = 0; i < 2000; ++i) {
    auto ctx = common::Context::withCancel(common::Context::background());
    // Another callback of the same context runs first and keeps the cancelling thread busy until
    // the request is over, as a slow user of the context would: the request sees the end,
    // gives up on its own and frees its connection before the cancel hook runs.
    auto requestOver = std::make_shared<std::atomic<bool>>(false);
    auto busy = ctx->onDone([requestOver] {
      auto limit = std::chrono::steady_clock::now() + 100ms;
      while (!*requestOver && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    });
    canceller.cancelLater(ctx, std::chrono::microseconds(micros(random)));
    Request request;
    request.url = t->baseURL + "/v1/health";
    {
      auto response = t->client->send(ctx, std::move(request));
      if (response) {
        auto body = (*response)->readUpTo(16);
        if (body) ++answered;
      } else {
        ASSERT_TRUE(common::isCanceled(response.error())) << response.error().text();
        ++canceled;
      }
    }
    *requestOver = true;
    canceller.waitIdle();
  }
  // Both outcomes occurred, so cancellations landed on both sides of the finished request.
  EXPECT_GT(answered, 0);
  EXPECT_GT(canceled, 0);
}

}  // namespace
}  // namespace nbr::transports
