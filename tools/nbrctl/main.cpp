/*
 * Passes the arguments to runNbrctl and turns an error into a message and exit status 2.
 */
#include <cstdio>

#include "tools/nbrctl/nbrctl.h"

int main(int argc, char** argv) {
  auto code = nbr::nbrctl::runNbrctl(std::vector<std::string>(argv + 1, argv + argc));
  if (!code) {
    std::fprintf(stderr, "nbrctl: %s\n", code.error().text().c_str());
    return 2;
  }
  return *code;
}
