#pragma once

// A resource bundle and a fake pkexec for the launcher and manager tests: the fake is a real
// executable script, so what runs is a real process.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "common/sha256.h"
#include "serviceinstall/resourcebundle/manifest.h"
#include "temp_dir.h"

namespace nbr::transientdaemon::testing {

inline size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

inline std::string manifestFor(const std::map<std::string, std::string>& files, const std::string& version) {
  std::string resources;
  for (const auto& [name, content] : files) {  // std::map: ascending by name
    if (!resources.empty()) resources += ",";
    resources += R"({"name":")" + name + R"(","size":)" + std::to_string(content.size()) + R"(,"sha256":")" +
                 common::sha256Hex(content) + R"("})";
  }
  return R"({"schemaVersion":1,"version":")" + version + R"(","os":"linux","arch":")" +
         std::string(resourcebundle::buildArch()) + R"(","resources":[)" + resources + "]}";
}

// Writes a complete bundle into `dir`; `daemon` is the script run as nimbarra.cli.
inline void writeBundle(const std::string& dir, const std::string& daemon, const std::string& version = "15.0.9") {
  std::map<std::string, std::string> files = {{"nimbarra.cli", daemon},
                                              {"nimbarra.caddy", "#!/bin/sh\n"},
                                              {"NBR_rules.ini", "[rules]\n"},
                                              {"iframe_api", "api"},
                                              {"iframe_api.js", "js"}};
  std::filesystem::create_directories(dir);
  for (const auto& [name, content] : files) {
    std::ofstream(dir + "/" + name, std::ios::binary) << content;
  }
  chmod((dir + "/nimbarra.cli").c_str(), 0755);
  std::ofstream(dir + "/nbr-service-manifest.json") << manifestFor(files, version);
  // The installer's transient request without the copy into root's folder (the system suite runs
  // the real one): the daemon from the installer's own folder with its command line.
  std::ofstream(dir + "/nbr-service-installer") << R"(#!/bin/sh
[ "$1" = transient ] && [ $# = 4 ] || exit 2
d=$(dirname "$0")
exec "$d/nimbarra.cli" --control-only --runtime-dir "$3" --credential-file "$4" --ipc "$3/control.sock" \
  --allowed-uid "$2" --caddy "$d/nimbarra.caddy" --rules "$d/NBR_rules.ini"
)";
  chmod((dir + "/nbr-service-installer").c_str(), 0755);
}

inline std::string writeScript(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0755);
  return path;
}

}  // namespace nbr::transientdaemon::testing
