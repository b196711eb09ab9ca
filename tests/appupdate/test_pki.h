#pragma once

// A certificate authority made at test time and a server certificate it signed for one host.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/process.h"

namespace nbr::testing {

// Writes ca.pem, server.pem and server.key into `dir`; the error text when a step failed.
inline std::string makeTestPKI(const std::filesystem::path& dir, const std::string& host) {
  std::ofstream(dir / "server.ext") << "subjectAltName=DNS:" << host
                                    << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::vector<std::string>> commands = {
      {"openssl", "req", "-x509", "-keyout", dir / "ca.key", "-out", dir / "ca.pem", "-days", "2", "-subj",
       "/CN=Test Update CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-keyout", dir / "server.key", "-out", dir / "server.csr", "-subj", "/CN=" + host},
      {"openssl", "x509", "-req", "-in", dir / "server.csr", "-CA", dir / "ca.pem", "-CAkey", dir / "ca.key",
       "-CAcreateserial", "-out", dir / "server.pem", "-days", "2", "-extfile", dir / "server.ext"},
  };
  commands[0].insert(commands[0].begin() + 3, ec.begin(), ec.end());
  commands[1].insert(commands[1].begin() + 2, ec.begin(), ec.end());
  for (const auto& argv : commands) {
    std::string output;
    auto ok = common::runChecked(common::Context::background(), {argv, common::systemToolEnvironment()}, &output);
    if (!ok) return argv[1] + ": " + ok.error().text() + "\n" + output;
  }
  return {};
}

}  // namespace nbr::testing
