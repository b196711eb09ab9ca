#pragma once

// Where the program's service resources (installer, daemon, manifest) are looked for.

#include <string>
#include <string_view>
#include <vector>

namespace nbr::linuxadapter {

inline constexpr std::string_view InstallerName = "nbr-service-installer";
inline constexpr std::string_view DaemonName = "nimbarra.cli";
inline constexpr std::string_view ManagedResourceDir = "/var/lib/Nimbarra/app/resources";
inline constexpr std::string_view ManagedInstallerPath = "/var/lib/Nimbarra/app/resources/nbr-service-installer";

// The folders to look in, in order; `base` is the running executable's folder, `appImage` the
// AppImage this process runs from (empty when none: an inherited APPIMAGE does not count).
std::vector<std::string> ResourceDirCandidates(std::string_view base, std::string_view appImage);

// The first candidate holding both the installer and the daemon as usable files, else the first
// candidate; cleaned either way.
std::string ChooseResourceDir(const std::vector<std::string>& candidates);

}  // namespace nbr::linuxadapter
