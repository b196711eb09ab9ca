// GetStatus over the Unix socket against the simulated daemon, next to the same three requests
// sent as bare Beast requests on fresh connections. Prints both medians and their ratio.

#include <stdlib.h>

#include <algorithm>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "backendclient/client.h"
#include "bench_daemon.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Works on its own copy, so sorting leaves the caller's samples in order. It needs at least one
// sample, and an even count takes the upper middle one: 300 samples give index 150.
double medianMicros(std::vector<Clock::duration> samples) {
  std::sort(samples.begin(), samples.end());
  return std::chrono::duration<double, std::micro>(samples[samples.size() / 2]).count();
}

// Three authenticated GETs, each on a fresh connection, read whole.
void bareRequests(asio::io_context& ioc, const std::string& socketPath, const std::string& token) {
  for (const char* target : {"/v1/health", "/v1/capabilities", "/v1/status"}) {
    // The socket closes at the end of each pass, so every request pays for its own connect.
    asio::local::stream_protocol::socket socket(ioc);
    socket.connect(asio::local::stream_protocol::endpoint(socketPath));
    // 11 is Beast's number for HTTP/1.1, which requires the Host field set below.
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "bench");
    req.set(http::field::authorization, "Bearer " + token);
    req.set(http::field::accept, "application/json");
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    // An error answer could come back sooner than a real one and flatter the baseline, so the run
    // stops instead.
    if (res.result_int() != 200) std::abort();
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  auto daemon = startBenchDaemon();
  if (!daemon) return 1;
  nbr::backendclient::Client client = daemon->client();
  auto ctx = nbr::common::Context::background();
  asio::io_context ioc;
  std::string token = (*daemon)->token();

  std::vector<Clock::duration> status, bare;
  // Twenty extra rounds make up for the ones dropped below: the default 300 runs 320 and keeps
  // 300.
  for (int i = 0; i < rounds + 20; ++i) {
    auto t0 = Clock::now();
    auto view = client.GetStatus(ctx, "ipc");
    // t1 ends one span and starts the next. The result is examined only after t2, so that check
    // costs neither side.
    auto t1 = Clock::now();
    bareRequests(ioc, daemon->options.ipcPath, token);
    auto t2 = Clock::now();
    if (view.Connection != "online") {
      std::fprintf(stderr, "bench: daemon not online: %s\n", view.ErrorCode.c_str());
      return 1;
    }
    if (i >= 20) {  // the first rounds warm caches
      status.push_back(t1 - t0);
      bare.push_back(t2 - t1);
    }
    // Runs at rounds 0, 50, 100 and so on, outside both timed spans.
    if (i % 50 == 0) (*daemon)->clearJournal();
  }
  double s = medianMicros(status), b = medianMicros(bare);
  std::printf("GetStatus over the Unix socket: median %.1f us (%d rounds)\n", s, rounds);
  std::printf("three bare Beast requests:      median %.1f us\n", b);
  std::printf("ratio GetStatus / bare:         %.2f (goal <= 1.5)\n", s / b);
  return 0;
}
