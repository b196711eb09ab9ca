#include "frontend/control/handoff_record.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"

namespace nbr::frontend {

NBR_JSON_RECORD_DEFINE(BackendHandoffRecord)

namespace {

constexpr const char* FormatInvalid = "交接记录格式无效";

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string defaultBackendHandoffPath() {
  std::string cache = envOr("XDG_CACHE_HOME");
  if (cache.empty() || cache[0] != '/') {
    std::string home = envOr("HOME");
    if (home.empty() || home[0] != '/') return {};
    cache = common::joinPath(home, ".cache");
  }
  return common::joinPath(common::joinPath(cache, "Nimbarra"), HandoffRecordFileName);
}

namespace {

// Why the record at `path` cannot be used; empty when it can (or there is none).
std::string unusable(const std::string& path, const std::string& version, BackendHandoffRecord& record) {
  auto data = common::readFileLimited(path, MaxHandoffRecordBytes);
  if (!data) {
    if (data.error().errnoValue() == ENOENT) return {};
    if (data.error().errnoValue() == EFBIG) return FormatInvalid;
    return data.error().text();
  }
  if (data->empty()) return FormatInvalid;
  auto json = common::decodeValue(*data);
  if (!json || !json->is_object() || !fromJson(*json, record)) return FormatInvalid;
  if (record.schemaVersion != 1 || record.targetVersion.empty()) return FormatInvalid;
  if (record.targetVersion != version) {
    // Left by another version of the program: it says nothing about this one.
    unlink(path.c_str());
    record = {};
  }
  return {};
}

}  // namespace

common::Result<BackendHandoffRecord> readBackendHandoff(const std::string& path, const std::string& version) {
  if (path.empty()) return BackendHandoffRecord{};
  BackendHandoffRecord record;
  std::string why = unusable(path, version, record);
  if (why.empty()) return record;
  // A record that cannot be read would fail every later handoff until a reset: it goes, and the
  // start continues as if there were none.
  common::logf("后端交接记录无法读取，已删除 {}: {}", path, why);
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return common::fail(common::Error::fromErrno(errno, "remove " + path).wrap(why));
  return BackendHandoffRecord{};
}

common::Status writeBackendHandoff(const std::string& path, const BackendHandoffRecord& record) {
  if (path.empty()) return common::fail("交接记录路径不可用");
  TRY(common::makeDirs(common::parentDir(path), 0755));
  return common::replaceFileAtomically(path, common::encode(toJson(record)), 0644);
}

common::Status deleteBackendHandoff(const std::string& path) {
  if (path.empty() || unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return common::fail(common::Error::fromErrno(errno, "remove " + path));
}

}  // namespace nbr::frontend
