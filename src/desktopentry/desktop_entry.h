#pragma once

// When the program runs as an AppImage the desktop knows nothing of it: at every start it writes
// a launcher entry that starts the AppImage and the program's icon into the user's icon theme,
// removes the entry name of earlier versions and asks the desktop to re-read its entries.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace nbr::desktopentry {

inline constexpr std::string_view kEntryFile = "Nimbarra.desktop";
inline constexpr std::string_view kLegacyEntryFile = "com.harrowfen.nimbarra.desktop";
inline constexpr std::string_view kIconName = "com.harrowfen.nimbarra";
inline constexpr std::string_view kWindowClass = "Nimbarra";

// Does nothing (success) unless this process runs from an AppImage (common::runningAppImage). `updateDatabase` is the
// program looked up on PATH to refresh the entries ("update-desktop-database").
common::Status ensureDesktopIntegration(std::string_view icon,
                                        std::string_view updateDatabase = "update-desktop-database");

// The AppImage this process runs from, made absolute and cleaned; a path with control
// characters is refused.
common::Result<std::string> desktopExecutable();
// XDG_DATA_HOME when set and not empty, else ~/.local/share.
common::Result<std::string> userDataDir();
std::string renderDesktopEntry(std::string_view execValue);
// Quoted: backslashes doubled; double quote, backquote and dollar sign preceded by a backslash;
// percent signs doubled.
std::string desktopExecValue(std::string_view path);
// Writes only when the file's content differs; an existing file keeps its permissions.
common::Status writeFileIfChanged(const std::string& path, std::string_view data, mode_t mode);
// Removes a plain file; a missing one is fine; anything else (link, folder) is refused.
common::Status removeLegacyEntry(const std::string& path);

}  // namespace nbr::desktopentry
