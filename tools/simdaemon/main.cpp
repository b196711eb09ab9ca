// nbr-simdaemon: the simulated backend daemon as a program, for tests and the demo run.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>

#include "common/version.h"
#include "sim_daemon.h"

namespace {

using nbr::simdaemon::SimDaemon;

// Serves until SIGTERM, SIGINT or an admin "stop". The descriptor and token stay on disk, as
// after a crash of the real daemon, so clients can be tested against a stale descriptor.
nbr::common::Result<int> runSimDaemon(nbr::simdaemon::Options options) {
  boost::asio::io_context waiter;
  boost::asio::signal_set signals(waiter, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { waiter.stop(); });
  std::unique_ptr<SimDaemon> daemon = TRY(SimDaemon::start(std::move(options)));
  daemon->onStopRequested([&] { boost::asio::post(waiter, [&] { waiter.stop(); }); });
  waiter.run();
  daemon->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Installed as a service's daemon it must answer the installer's execution probe.
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("nbr-simdaemon %s\n", std::string(nbr::kProductVersion).c_str());
    return 0;
  }
  auto options = nbr::simdaemon::parseOptions(args);
  if (!options) {
    std::fprintf(stderr, "nbr-simdaemon: %s\n\n%s", options.error().text().c_str(), nbr::simdaemon::usage().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(nbr::simdaemon::usage().c_str(), stdout);
    return 0;
  }
  auto result = runSimDaemon(std::move(*options));
  if (!result) {
    std::fprintf(stderr, "nbr-simdaemon: %s\n", result.error().text().c_str());
    return 1;
  }
  return *result;
}
