/*
 * Handles the start-up side of an update: it turns command-line arguments into helper or resume
 * options, checks that the running executable has the expected version and bytes, writes the
 * health marker, and hands a failure message to a later start through a small JSON file. Both
 * parsers go through scan() and ignore arguments they do not know. The check and the marker both
 * hash the executable with hashFile(). WriteResult() and consumeResultAt() agree on one form,
 * state "failed" with a non-blank message, and the reader deletes the file before it returns the
 * result.
 */
#include "appupdate/helper.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>

#include "appupdate/text.h"
#include "appupdate/version.h"
#include "common/files.h"
#include "common/json.h"
#include "common/sha256.h"
#include "common/utc_time.h"

namespace nbr::appupdate {
namespace {

using common::Error;
using common::fail;
using common::Result;
using common::Status;

// Wants the 64 digits that the 32 bytes of a SHA-256 take in hex, in either case;
// ValidateCurrentExecutable() lowers the case before it compares.
bool isHex32(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Scans "--name=value" and "--flag" arguments into `set`; a later occurrence wins.
template <typename F>
void scan(const std::vector<std::string>& args, F&& set) {
  for (const std::string& a : args) {
    size_t eq = a.find('=');
    // The name keeps its "=", so a flag and an option of the same name never match each other:
    // "--a=b=c" gives "--a=" and "b=c", while "--a" has no value.
    if (eq == std::string::npos) {
      set(std::string_view(a), std::optional<std::string_view>());
    } else {
      set(std::string_view(a).substr(0, eq + 1), std::optional<std::string_view>(std::string_view(a).substr(eq + 1)));
    }
  }
}

// Gives 0 for anything but plain digits that fit int64_t, so signs, spaces and overflow all end as
// 0, which ParseHelperOptions() rejects as a parent PID.
int64_t decimal(std::string_view s) {
  int64_t v = 0;
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

std::string runningExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

Result<std::string> executableOr(const std::string& given) {
  if (!given.empty()) return given;
  std::string self = runningExecutable();
  if (self.empty()) return fail(Error::fromErrno(ENOENT, "/proc/self/exe"));
  return self;
}

// A result of another platform's updater that is never worth showing.
bool isIgnoredResult(std::string_view message) { return message.find("WinDivert64.sys") != std::string_view::npos; }

}  // namespace

std::string cutUtf8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The text is longer than the limit, so text[end] exists. With limit 4 and "ab€" (5 bytes),
  // bytes 4 and 3 are continuations, end stops at 2 and "ab" remains.
  size_t end = limit;
  // Step back over continuation bytes to the start of the character that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string timeStamp(std::chrono::system_clock::time_point t) {
  std::string s = common::rfc3339UTC(t);  // nine fraction digits, then "Z"
  size_t dot = s.rfind('.');
  if (dot == std::string::npos) return s;
  // The length leaves out the dot and the closing "Z": "05.120000000Z" gives "120000000", trimmed
  // to "12" and joined again as "05.12Z". An all-zero fraction loses its dot too.
  std::string frac = s.substr(dot + 1, s.size() - dot - 2);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return s.substr(0, dot) + (frac.empty() ? "" : "." + frac) + "Z";
}

HelperParse ParseHelperOptions(const std::vector<std::string>& args) {
  HelperOptions o;
  bool helper = false;
  bool recovery = false;
  scan(args, [&](std::string_view name, std::optional<std::string_view> value) {
    if (!value) {
      if (name == "--nbr-update-helper") helper = true;
      if (name == "--nbr-update-recover") recovery = o.recover = true;
      if (name == "--update-resume-running") o.resumeRunning = true;
      if (name == "--update-service-installed") o.serviceInstalled = true;
      return;
    }
    std::string v(*value);
    if (name == "--update-journal=") o.journal = v;
    if (name == "--update-parent-pid=") o.parentPID = decimal(v);
    if (name == "--update-target-exe=") o.targetExe = v;
    if (name == "--update-health-marker=") o.healthMarker = v;
    if (name == "--update-expected-version=") o.expectedVersion = v;
    if (name == "--update-expected-exe-sha256=") o.expectedExeSHA256 = v;
    if (name == "--update-cleanup-dir=") o.cleanupDir = v;
    if (name == "--update-result-path=") o.resultPath = v;
  });
  // Without a mode flag this is an ordinary start, whatever else was given. The errors below still
  // set isHelper, so a broken helper call is not taken for an ordinary start.
  if (!helper && !recovery) return {};
  const std::string& t = o.targetExe;
  // The target must be a plain file name: "app" passes, while "bin/app", "." and ".." do not.
  bool bareName = !t.empty() && t.find('/') == std::string::npos && t != "." && t != "..";
  if (o.parentPID <= 0 || trimSpace(o.journal).empty() || !bareName) {
    return {true, {}, Error::make("helper 参数无效")};
  }
  // Recovery may leave out the new version and its hash; if both mode flags are given, this looser
  // rule applies.
  if (!recovery && (trimSpace(o.expectedVersion).empty() || !isHex32(o.expectedExeSHA256))) {
    return {true, {}, Error::make("helper 缺少新版本健康校验参数")};
  }
  return {true, o, std::nullopt};
}

Status runHelper(const HelperOptions& options, const std::function<Status()>&) {
  // The transaction lock is where an automatic install starts; this platform has none.
  Error err = Error::make(std::string(NoAutomaticInstall));
  (void)WriteResult(options.resultPath, "failed", "更新 helper 无法锁定事务：" + err.text());
  // The caller gets the refusal itself even when writing the result file failed, as that status is
  // dropped.
  return fail(err);
}

Resume ParseResume(const std::vector<std::string>& args) {
  Resume r;
  scan(args, [&](std::string_view name, std::optional<std::string_view> value) {
    if (!value) {
      if (name == "--update-resume-running") r.WasRunning = true;
      if (name == "--update-service-installed") r.ServiceInstalled = true;
      return;
    }
    if (name == "--update-health-marker=") r.HealthMarker = *value;
    if (name == "--update-expected-version=") r.ExpectedVersion = *value;
    if (name == "--update-expected-exe-sha256=") r.ExpectedExecutableSHA256 = *value;
  });
  return r;
}

Result<std::string> hashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(errno, "open " + path));
  struct stat st {};
  // Checks the open descriptor rather than the path, so the file checked is the file read even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("不是普通文件");
  }
  common::Sha256 hash;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(Error::fromErrno(err, "read " + path));
    }
    if (n == 0) break;
    hash.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return hash.hexDigest();
}

Status ValidateCurrentExecutable(std::string_view expectedVersion, std::string_view expectedSHA256,
                                 std::string_view currentVersion, const std::string& executable) {
  // A version that cannot be compared counts as a mismatch. This comes before the hash, so a wrong
  // version costs no file read.
  auto order = compareVersions(currentVersion, expectedVersion);
  if (!order || *order != 0) {
    return fail(fmt::format("新主程序版本不匹配：得到 {}，期望 {}", currentVersion, expectedVersion));
  }
  std::string self = TRY(executableOr(executable));
  std::string digest = TRY(hashFile(self));
  if (digest != asciiLower(expectedSHA256)) return fail("新主程序 SHA-256 与已校验更新包不一致");
  return {};
}

Status SignalHealthy(const std::string& markerPath, std::string_view version, const std::string& executable) {
  std::string path(trimSpace(markerPath));
  if (path.empty()) return {};
  std::string self = TRY(executableOr(executable));
  // Hashes before writing, so an executable that cannot be read produces no new marker.
  std::string digest = TRY(hashFile(self));
  common::Json marker = common::Json::object();
  marker["schemaVersion"] = 1;
  marker["version"] = std::string(version);
  marker["executableSHA256"] = digest;
  marker["createdAt"] = timeStamp(std::chrono::system_clock::now());
  TRY(common::makeDirs(common::parentDir(path), 0755));
  return common::replaceFileAtomically(path, common::encode(marker), 0644);
}

Status WriteResult(const std::string& path, std::string_view state, std::string_view message) {
  if (trimSpace(path).empty()) return {};
  std::string_view s = trimSpace(state);
  std::string_view m = trimSpace(message);
  if (s != "failed" || m.empty()) return fail("更新结果无效");
  if (isIgnoredResult(m)) return {};
  UpdateResult r{std::string(s), cutUtf8(m, ResultMessageLimit), timeStamp(std::chrono::system_clock::now())};
  TRY(common::makeDirs(common::parentDir(path), 0755));
  return common::replaceFileAtomically(path, common::encode(toJson(r)), 0644);
}

Result<std::optional<UpdateResult>> consumeResultAt(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct stat st {};
  // Refuses an oversized file without reading it. A failing stat is passed over, because the read
  // below tells a missing file from other errors.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > static_cast<off_t>(ResultFileLimit)) {
    return fail("更新结果文件无效");
  }
  auto text = common::readFileLimited(path, ResultFileLimit + 1);
  if (!text) {
    if (common::isNotExist(text.error())) return std::nullopt;
    return fail(text.error());
  }
  UpdateResult r;
  bool valid = !text->empty() && text->size() <= ResultFileLimit;
  if (valid) {
    auto json = common::decodeValue(*text);
    valid = json && json->is_object() && fromJson(*json, r) && r.state == "failed" && !trimSpace(r.message).empty();
  }
  if (!valid) return fail("更新结果文件无效");
  // Deletes before returning, so a result is handed out at most once; if removal fails, the caller
  // gets that error instead. An ignored message is deleted too, because its check comes
  // afterwards.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::fromErrno(errno, "remove " + path));
  if (isIgnoredResult(r.message)) return std::nullopt;
  return r;
}

}  // namespace nbr::appupdate
