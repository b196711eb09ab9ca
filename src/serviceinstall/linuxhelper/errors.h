#pragma once

// The installer's error kinds. Each kind is a fixed error value that operations wrap with more
// text; the kind stays findable through any wrapping, and the program maps it to an exit code.

#include <string>
#include <string_view>

#include "common/error.h"

namespace nbr::linuxhelper {

enum class InstallErrorKind {
  RollbackFailed,
  ReadinessFailed,
  LocationInvalid,
  LocationUnavailable,
  LocationContextFailed,
  LocationExecFailed,
  LocationCandidatesExhausted,
  MigrationFailed,
  MigrationRollbackFailed,
};

inline constexpr int ExitSuccess = 0;
inline constexpr int ExitFailure = 1;
inline constexpr int ExitUsage = 2;

std::string_view kindText(InstallErrorKind kind);
int kindExitCode(InstallErrorKind kind);

// The bare kind error.
common::Error kindError(InstallErrorKind kind);
// The kind's text + ": " + detail; both the kind and the detail's own causes stay findable.
common::Error withKind(InstallErrorKind kind, const common::Error& detail);
common::Error withKind(InstallErrorKind kind, std::string detail);

bool hasKind(const common::Error& err, InstallErrorKind kind);
// One of the three kinds that let the install loop try the next candidate.
bool isLocationError(const common::Error& err);

// The exit status for a failure: the first kind found in table order, else 1.
int exitCodeFor(const common::Error& err);
// "unavailable", "context_failed", "exec_failed", "rollback_failed", "migration_failed" or "other".
std::string errorClass(const common::Error& err);

}  // namespace nbr::linuxhelper
