#pragma once

// The outcome of an update check as the page receives it.

#include <string>

#include "common/record.h"

namespace nbr::appupdate {

using common::fieldList;
using common::jsonField;
using common::Omit;

struct Status {
  bool success = false;
  bool available = false;
  bool automatic = false;  // never on Linux
  std::string currentVersion;
  std::string latestVersion;  // omitted when empty, like downloadUrl, releaseUrl, errorCode
  std::string platform;
  std::string arch;
  std::string downloadUrl;  // only for a package with both SHA-256 and size
  std::string releaseUrl;
  std::string errorCode;
  std::string message;
  std::string lastUpdateState;  // omitted when empty, like lastUpdateMessage
  std::string lastUpdateMessage;

  static constexpr auto jsonFields() {
    return fieldList(jsonField("success", &Status::success), jsonField("available", &Status::available),
                     jsonField("automatic", &Status::automatic), jsonField("currentVersion", &Status::currentVersion),
                     jsonField("latestVersion", &Status::latestVersion, Omit::Empty),
                     jsonField("platform", &Status::platform), jsonField("arch", &Status::arch),
                     jsonField("downloadUrl", &Status::downloadUrl, Omit::Empty),
                     jsonField("releaseUrl", &Status::releaseUrl, Omit::Empty),
                     jsonField("errorCode", &Status::errorCode, Omit::Empty), jsonField("message", &Status::message),
                     jsonField("lastUpdateState", &Status::lastUpdateState, Omit::Empty),
                     jsonField("lastUpdateMessage", &Status::lastUpdateMessage, Omit::Empty));
  }
};
NBR_JSON_RECORD(Status)

}  // namespace nbr::appupdate
