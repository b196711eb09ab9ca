#pragma once

// Facts about the machine that decide where the service goes, detected afresh per request.

#include <string>

#include "serviceinstall/installlocation/location.h"

namespace nbr::linuxhelper {

// Where the facts are read from; tests point these into a scratch folder.
struct FactSources {
  std::string selinuxDir = "/sys/fs/selinux";
  std::string selinuxEnforce = "/sys/fs/selinux/enforce";
  std::string usrLocal = "/usr/local";
  std::string osRelease = "/etc/os-release";
};

installlocation::SELinuxMode DetectSELinuxMode(const std::string& dir, const std::string& enforceFile);
// The ID of an os-release text is "steamos", ignoring case and quotes.
bool OSReleaseIsSteamOS(std::string_view osRelease);
installlocation::Facts DetectFacts(const std::string& unitPath, const FactSources& sources = {});

struct Recommendation {
  installlocation::Location location;
  std::string reasonCode;
  std::string reasonText;
  installlocation::SELinuxMode selinuxMode;
};
Recommendation RecommendLocation(const std::string& unitPath, const FactSources& sources = {});

}  // namespace nbr::linuxhelper
