#pragma once

// The small file that lets a backend handoff survive a crash or a quit in the middle: which
// version it leads to and whether the network service must be started again afterwards.

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/record.h"

namespace nbr::frontend {

inline constexpr size_t MaxHandoffRecordBytes = 4096;
inline constexpr const char* HandoffRecordFileName = "backend-handoff.json";

struct BackendHandoffRecord {
  int64_t schemaVersion = 0;  // 0: no record
  std::string targetVersion;
  bool wasRunning = false;
  std::string createdAt;
  std::string phase;
  std::string error;
  std::optional<std::string> completedAt;

  static constexpr auto jsonFields() {
    using R = BackendHandoffRecord;
    using common::jsonField;
    using common::Omit;
    return common::fieldList(jsonField("schemaVersion", &R::schemaVersion),
                             jsonField("targetVersion", &R::targetVersion), jsonField("wasRunning", &R::wasRunning),
                             jsonField("createdAt", &R::createdAt), jsonField("phase", &R::phase, Omit::Empty),
                             jsonField("error", &R::error, Omit::Empty),
                             jsonField("completedAt", &R::completedAt, Omit::Empty));
  }
};
NBR_JSON_RECORD_DECLARE(BackendHandoffRecord)

// "backend-handoff.json" in "Nimbarra" under the user's cache folder; empty without one.
std::string defaultBackendHandoffPath();

// The record for `version`: an empty record when there is none (no path, no file), when it was
// written for another version, or when it cannot be read (that file is logged with its path);
// either file is deleted. Fails only when an unreadable record cannot be removed.
common::Result<BackendHandoffRecord> readBackendHandoff(const std::string& path, const std::string& version);
common::Status writeBackendHandoff(const std::string& path, const BackendHandoffRecord& record);
// A missing file is no error.
common::Status deleteBackendHandoff(const std::string& path);

}  // namespace nbr::frontend
