#pragma once

// The local root certificate: status, install/remove/reset and the PEM export. Not thread-safe:
// the control API holds its lock.

#include <string>

#include "api_reply.h"

namespace nbr::simdaemon {

class Certificates {
 public:
  Reply status() const;
  // "install", "remove" or "reset"; anything else is refused.
  Reply action(const std::string& action);
  Reply exportFile() const;

  // The exported file's size in bytes (0: a natural PEM file); for limit tests.
  void setExportSize(size_t bytes) { exportSize_ = bytes; }

 private:
  nlohmann::ordered_json statusJson() const;
  std::string pem() const;

  bool generated_ = true;
  bool trusted_ = true;
  int serial_ = 1;
  size_t exportSize_ = 0;
};

}  // namespace nbr::simdaemon
