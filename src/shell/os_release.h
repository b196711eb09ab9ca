#pragma once

// The operating system's identity from os-release(5), for the page (the first-run tour leaves out
// the Linux packages card on systems that bring them).

#include <string>
#include <string_view>

#include "common/error.h"

namespace nbr::shell {

struct OsRelease {
  std::string id;        // ID, e.g. "debian", "steamos"
  std::string name;      // NAME, e.g. "SteamOS"
  std::string branding;  // PRETTY_NAME, e.g. "SteamOS Holo"
};

// Reads /etc/os-release, else /usr/lib/os-release; fails when neither can be read.
common::Result<OsRelease> readOsRelease();
// Same from one file; at most 64 KiB of it is read.
common::Result<OsRelease> readOsRelease(const std::string& path);
// The three fields from the file's text: KEY=VALUE lines, values optionally in double or single
// quotes with the shell's backslash escapes; anything else is passed over. Values longer than
// 256 bytes are cut.
OsRelease parseOsRelease(std::string_view text);

}  // namespace nbr::shell
