#include <vector>

#include "common/log.h"
#include "frontend/app_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto status = nbr::frontend::runFrontend(args);
  if (!status) {
    nbr::common::logLine(status.error().text());
    return 1;
  }
  return *status;
}
