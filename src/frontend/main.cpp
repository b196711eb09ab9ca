#include <vector>

#include "common/log.h"
#include "common/version.h"
#include "frontend/app_main.h"
#include "frontend/proxy_preference.h"
#include "frontend/update_modes.h"
#include "proxyenv/environment.h"

int main(int argc, char** argv) {
  // The process environment changes here only, before any thread starts; later changes of the
  // preference reach child processes through proxyenv's snapshot.
  nbr::proxyenv::captureStartup();
  nbr::proxyenv::ApplyProcessEnvironment(nbr::frontend::loadProxyEnvironmentPreference());

  std::vector<std::string> args(argv + 1, argv + argc);
  nbr::frontend::UpdateStartSeams seams;
  seams.log = [](const std::string& line) { nbr::common::logLine(line); };
  seams.newManager = [] { return nbr::appupdate::NewManager(nbr::kProductVersion); };
  auto update = nbr::frontend::runUpdateStartModes(args, nbr::kProductVersion, seams);
  if (update.exitStatus) return *update.exitStatus;

  auto status = nbr::frontend::runFrontend(args, update.resume);
  if (!status) {
    nbr::common::logLine(status.error().text());
    return 1;
  }
  return *status;
}
