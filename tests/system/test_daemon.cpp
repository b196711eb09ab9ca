// nbr-test-daemon: the simulated daemon as the system scenarios install it. It takes the real
// daemon's service-mode command line, answers "--version" the way systemd's execution probe
// needs, and can be told to report another version, as a wrongly built daemon would.
//
//   nbr-test-daemon --version
//   nbr-test-daemon [--report-version V] <daemon flags>...

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>

#include "simdaemon/sim_daemon.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string reported;
  if (args.size() >= 2 && args[0] == "--report-version") {
    reported = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("nbr-test-daemon %s\n", reported.empty() ? "15.0.9" : reported.c_str());
    return 0;
  }
  auto options = nbr::simdaemon::parseOptions(args);
  if (!options) {
    std::fprintf(stderr, "nbr-test-daemon: %s\n", options.error().text().c_str());
    return 2;
  }
  // Before the start: the descriptor is published as the daemon starts, and an answer with the
  // product's version in between would pass a readiness probe that must fail.
  options->reportedVersion = reported;
  boost::asio::io_context waiter;
  boost::asio::signal_set signals(waiter, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { waiter.stop(); });
  auto daemon = nbr::simdaemon::SimDaemon::start(std::move(*options));
  if (!daemon) {
    std::fprintf(stderr, "nbr-test-daemon: %s\n", daemon.error().text().c_str());
    return 1;
  }
  (*daemon)->onStopRequested([&] { boost::asio::post(waiter, [&] { waiter.stop(); }); });
  waiter.run();
  (*daemon)->stop();
  return 0;
}
