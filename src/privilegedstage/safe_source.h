#pragma once

// Whether another local user could change what root is about to run from a folder the user
// staged from, and where staging folders may go.

#include <sys/stat.h>
#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace nbr::privilegedstage {

// The payload of every refusal below: the source could be changed by another user.
struct UntrustedSource {};

// The folder `dir` resolves to (links followed) is owned by root or `uid` and not writable by
// group or others, and its parent is not writable by others unless it is sticky. Returns the
// resolved folder: only that path was checked.
common::Result<std::string> CheckSourceFolder(const std::string& dir, uid_t uid);

// A file as examined (lstat or fstat): a regular file owned by root or `uid`, not writable by
// group or others.
common::Status CheckSourceFile(const struct stat& st, uid_t uid, std::string_view name);

// CheckSourceFolder, then CheckSourceFile for each named file in the resolved folder, examined
// without following a link. Returns the resolved folder.
common::Result<std::string> CheckSafeSource(const std::string& dir, std::span<const std::string_view> names, uid_t uid);

// A folder to create staging folders in: owned by root or `uid`, writable by group or others
// only when sticky, and not mounted noexec (root could not run what is staged there).
common::Status CheckStagingRoot(const std::string& dir, uid_t uid);

// TMPDIR when it is an absolute path, else /tmp, when that passes CheckStagingRoot; otherwise
// XDG_RUNTIME_DIR when it does.
common::Result<std::string> StagingRoot(uid_t uid);

}  // namespace nbr::privilegedstage
