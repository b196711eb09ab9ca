/*
 * Writes a message to standard error behind a local-time stamp, joined into one string so that
 * stamp, text and newline leave in one fwrite.
 */
#include "common/log.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace nbr::common {

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace nbr::common
