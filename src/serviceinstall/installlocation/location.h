#pragma once

// Where the daemon's service is installed: the location modes a user can choose, the two fixed
// locations, the candidate order derived from facts about the machine, and install plans.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace nbr::installlocation {

// "auto", "usr-local" or "var-lib".
using Mode = std::string;
// "usr-local" or "var-lib" (empty: none).
using Location = std::string;
// "disabled", "permissive", "enforcing" or "unknown".
using SELinuxMode = std::string;

inline constexpr std::string_view ModeAuto = "auto";
inline constexpr std::string_view ModeUsrLocal = "usr-local";
inline constexpr std::string_view ModeVarLib = "var-lib";
inline constexpr std::string_view LocationUsrLocal = "usr-local";
inline constexpr std::string_view LocationVarLib = "var-lib";
inline constexpr std::string_view UsrLocalRoot = "/usr/local/bin/Nimbarra";
inline constexpr std::string_view VarLibRoot = "/var/lib/Nimbarra/app";
inline constexpr std::string_view DaemonExecutableName = "nimbarra.cli";

struct ProbeResult {
  bool available = false;
  std::string errorCode;
  std::string detail;
};
common::Json toJson(const ProbeResult& r);

struct Plan {
  Mode RequestedMode;
  Location SelectedLocation;
  std::string InstallRoot;
  std::string BinaryPath;
  Location ExistingLocation;
  std::string ReasonCode;
  installlocation::SELinuxMode SELinuxMode;
  installlocation::ProbeResult ProbeResult;
};

// Facts about the machine that decide the candidate order.
struct Facts {
  Location Existing;
  installlocation::SELinuxMode SELinux = "unknown";
  bool OSTreeUsrLocal = false;
  bool SteamOS = false;
};

common::Result<Mode> ParseMode(std::string_view text);
bool ValidVersion(std::string_view text);
// The install root of a location; empty for anything else.
std::string_view InstallRoot(std::string_view location);
common::Result<std::string> BinaryPath(std::string_view location, std::string_view version);
common::Result<Plan> NewPlan(std::string_view mode, std::string_view location, std::string_view existing,
                             std::string_view reasonCode, std::string_view selinuxMode, std::string_view version);

struct CandidateList {
  std::vector<Location> locations;
  std::string reasonCode;
};
common::Result<CandidateList> Candidates(std::string_view mode, std::string_view existing, std::string_view selinuxMode,
                                         bool ostree, bool steamos);

// The user-facing reason for a reason code.
std::string_view ReasonText(std::string_view reasonCode);

}  // namespace nbr::installlocation
