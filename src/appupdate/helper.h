#pragma once

// The update machinery that runs when the program starts: the helper mode (which this platform
// refuses), the resume options of a freshly updated program and its health marker, and the
// result file through which a failed update reports itself once at the next start.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/record.h"

namespace nbr::appupdate {

inline constexpr std::string_view NoAutomaticInstall = "当前平台不支持自动安装";
inline constexpr size_t ResultMessageLimit = 4096;
inline constexpr size_t ResultFileLimit = 8192;

struct HelperOptions {
  std::string journal;
  int64_t parentPID = 0;
  std::string targetExe;
  std::string healthMarker;
  bool resumeRunning = false;
  bool serviceInstalled = false;
  bool recover = false;
  std::string expectedVersion;
  std::string expectedExeSHA256;
  std::string cleanupDir;
  std::string resultPath;
  bool operator==(const HelperOptions&) const = default;
};

struct HelperParse {
  bool isHelper = false;
  HelperOptions options;
  std::optional<common::Error> error;
};

// "--nbr-update-helper" or "--nbr-update-recover" select the helper; without them: not a helper.
HelperParse ParseHelperOptions(const std::vector<std::string>& args);

// Takes the update transaction's lock, which this platform cannot do: writes the failed result to
// the options' result path and returns the error. The three functions are never called here.
common::Status runHelper(const HelperOptions& options, const std::function<common::Status()>& stopBackend);

struct Resume {
  std::string HealthMarker;
  bool WasRunning = false;
  bool ServiceInstalled = false;
  std::string ExpectedVersion;
  std::string ExpectedExecutableSHA256;
  bool operator==(const Resume&) const = default;
};

Resume ParseResume(const std::vector<std::string>& args);

// The running program must be the version and the bytes the update verified. `executable` is the
// running program's path (the real one when empty).
common::Status ValidateCurrentExecutable(std::string_view expectedVersion, std::string_view expectedSHA256,
                                         std::string_view currentVersion, const std::string& executable = {});

// Writes the health marker that tells the updater the new version runs; nothing without a path.
common::Status SignalHealthy(const std::string& markerPath, std::string_view version,
                             const std::string& executable = {});

// The lower-case SHA-256 of a regular file.
common::Result<std::string> hashFile(const std::string& path);

struct UpdateResult {
  std::string state;
  std::string message;
  std::string createdAt;

  static constexpr auto jsonFields() {
    return common::fieldList(common::jsonField("state", &UpdateResult::state),
                             common::jsonField("message", &UpdateResult::message),
                             common::jsonField("createdAt", &UpdateResult::createdAt));
  }
};
NBR_JSON_RECORD(UpdateResult)

// Writes a failed result (nothing for a blank path); the message is cut at 4,096 bytes on a
// character boundary.
common::Status WriteResult(const std::string& path, std::string_view state, std::string_view message);

// Reads and deletes the result at `path`; none when there is no file. An invalid file stays.
common::Result<std::optional<UpdateResult>> consumeResultAt(const std::string& path);

// `text` cut to at most `limit` bytes without splitting a UTF-8 character.
std::string cutUtf8(std::string_view text, size_t limit);

// RFC 3339 in UTC, the fraction without trailing zeros.
std::string timeStamp(std::chrono::system_clock::time_point t);

}  // namespace nbr::appupdate
