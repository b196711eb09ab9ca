/*
 * Passes the arguments after the program name to the installer and turns its result into the
 * process exit status.
 */
#include <cstdio>

#include "installer/run_installer.h"
#include "serviceinstall/linuxhelper/errors.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto result = nbr::installer::runInstaller(args);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().text().c_str());
    return nbr::linuxhelper::exitCodeFor(result.error());
  }
  return *result;
}
