#include <vector>

#include "common/log.h"
#include "frontend/app_main.h"
#include "frontend/proxy_preference.h"
#include "proxyenv/environment.h"

int main(int argc, char** argv) {
  // The process environment changes here only, before any thread starts; later changes of the
  // preference reach child processes through proxyenv's snapshot.
  nbr::proxyenv::captureStartup();
  nbr::proxyenv::ApplyProcessEnvironment(nbr::frontend::loadProxyEnvironmentPreference());

  std::vector<std::string> args(argv + 1, argv + argc);
  auto status = nbr::frontend::runFrontend(args);
  if (!status) {
    nbr::common::logLine(status.error().text());
    return 1;
  }
  return *status;
}
