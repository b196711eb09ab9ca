#pragma once

// The systemd unit that runs the daemon as root for one user: its path, its exact text and the
// readers that tell which executable, version and location an installed unit runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "serviceinstall/installlocation/location.h"

namespace nbr::systemdunit {

inline constexpr std::string_view UnitDirectory = "/etc/systemd/system";
inline constexpr size_t MaxUnitBytes = 65536;

struct Spec {
  Spec() = default;
  Spec(int64_t uid, std::string home, std::string configHome = "")
      : UID(uid), Home(std::move(home)), ConfigHome(std::move(configHome)) {}

  int64_t UID = 0;
  std::string Home;
  // The user's configuration folder, where the daemon writes the token; empty: ~/.config. It
  // must lie inside the home: the daemon writes there with the user's rights.
  std::string ConfigHome;

  common::Status Validate() const;
  // <config folder>/Nimbarra/control.token
  std::string CredentialPath() const;
  // "nbr-<uid>.service", the name systemctl knows it by.
  std::string UnitName() const;
  std::string UnitPath() const;
  common::Result<std::string> Render(const installlocation::Plan& plan) const;
};

// Double quotes around the argument, with backslashes and double quotes escaped.
std::string QuoteArgument(std::string_view arg);

struct InstalledExecutable {
  std::string Path;
  std::string Version;
};

struct ManagedExecutable {
  installlocation::Location Location;  // empty for a legacy root
  std::string Version;
};
std::optional<ManagedExecutable> ManagedBinary(std::string_view path);

// Readers over unit text already in memory (the file readers below check the size first).
common::Result<InstalledExecutable> ParseInstalledBinary(std::string_view text);
bool ParseStartsService(std::string_view text);
// The token path the unit gives the daemon ("--credential-file").
common::Result<std::string> ParseCredentialFile(std::string_view text);

common::Result<InstalledExecutable> InstalledBinary(const std::string& unitPath);
common::Result<std::string> InstalledCredentialFile(const std::string& unitPath);

struct InstalledPlace {
  installlocation::Location Location;
  std::string Path;
  std::string Version;
};
// Fails for a legacy root with "systemd unit 仍使用历史安装目录"; `legacy` then still receives
// the path and version.
common::Result<InstalledPlace> InstalledLocation(const std::string& unitPath, InstalledExecutable* legacy = nullptr);

common::Result<bool> StartsService(const std::string& unitPath);

}  // namespace nbr::systemdunit
