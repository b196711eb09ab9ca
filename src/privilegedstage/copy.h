#pragma once

// The staging copier: copies named files of a resource folder into a fresh 0700 folder of the
// user's own before pkexec is asked. The source must be one no other user can change
// (safe_source.h), and the copy keeps other users out. The user can still change the copies:
// root runs the installer from there for the one request approved, and whatever it keeps using
// it first copies into a folder of its own, hashed against the verified manifest.

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace nbr::privilegedstage {

struct Entry {
  std::string_view name;
  mode_t mode;  // permission bits of the copy
};

// The daemon's files of a resource folder and the modes root runs them with, in copy order.
inline constexpr std::array<Entry, 6> DaemonBundleEntries = {{
    {"nimbarra.cli", 0755},
    {"nimbarra.caddy", 0755},
    {"NBR_rules.ini", 0644},
    {"iframe_api", 0644},
    {"iframe_api.js", 0644},
    {"nbr-service-manifest.json", 0644},
}};

struct Staged {
  std::string dir;
  // Removes the staging folder with everything in it; safe to call more than once.
  std::function<void()> cleanup;
};

// Largest file copied; a resource is never larger (the manifest's own bound).
inline constexpr int64_t MaxEntryBytes = 1073741824;

struct CopyOptions {
  // Where the staging folder is created; empty: StagingRoot().
  std::string tempRoot;
  // Called between examining a source and opening it; tests swap the file here.
  std::function<void(std::string_view name)> afterExamine;
  // Besides root, the only owner a source may have; tests run as root play a user.
  uid_t user = ::getuid();
};

// Refuses a source folder or file another user could change (UntrustedSource), then creates
// "nimbarra-<uid>-XXXXXX" (mode 0700) and copies the entries into it in order. On the first
// failure the folder is removed and that failure returned.
common::Result<Staged> Copy(const std::string& sourceDir, std::span<const Entry> entries,
                            const CopyOptions& options = {});

}  // namespace nbr::privilegedstage
