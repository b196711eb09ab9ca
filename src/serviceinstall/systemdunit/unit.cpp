/*
 * Writes the systemd unit for one user's daemon and reads facts back out of an installed unit.
 * Render validates the Spec and the install plan and then produces text in a fixed form; the Parse
 * functions do not understand unit syntax in general but look for that form, so a change to
 * quoting, argument order or the marker lines has to be made on both sides. The Installed
 * functions and StartsService read a unit file and pass its text to the matching parser.
 */
#include "serviceinstall/systemdunit/unit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "common/files.h"
#include "common/unique_fd.h"

namespace nbr::systemdunit {

using common::Error;
using common::fail;
using common::Result;
using common::Status;
namespace il = installlocation;

Status Spec::Validate() const {
  if (UID <= 0) return fail("目标 UID 必须是普通用户");
  // The explicit length 3 is needed because the literal starts with a NUL and would otherwise
  // count as empty, leaving nothing to search for.
  if (Home.empty() || Home.front() != '/' || Home.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return fail("目标用户目录无效");
  // Empty is allowed and makes CredentialPath fall back to ".config" under Home.
  if (ConfigHome.empty()) return {};
  // systemd gives '%' and '$' a meaning inside ExecStart; quotes and backslashes need no escaping
  // when they never occur.
  for (unsigned char c : ConfigHome) {
    // Control characters cover the line break, which would end the ExecStart line and let the
    // remainder be read as further directives.
    if (c < 0x20 || c == 0x7f || c == '%' || c == '$' || c == '"' || c == '\\') return fail("用户配置目录无效");
  }
  if (!common::isWithin(ConfigHome, Home)) return fail("用户配置目录不在目标用户目录内");
  return {};
}

// With Home "/home/u" and no ConfigHome the result is "/home/u/.config/Nimbarra/control.token".
std::string Spec::CredentialPath() const {
  const std::string config = ConfigHome.empty() ? Home + "/.config" : ConfigHome;
  return common::cleanPath(config + "/Nimbarra/control.token");
}

// The UID keeps units of different users apart: 1000 gives "nbr-1000.service".
std::string Spec::UnitName() const { return fmt::format("nbr-{}.service", UID); }

std::string Spec::UnitPath() const { return common::joinPath(UnitDirectory, UnitName()); }

// Escapes only the two characters that matter inside double quotes, so a"b becomes "a\"b".
// ParseCredentialFile undoes exactly this.
std::string QuoteArgument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Result<std::string> Spec::Render(const il::Plan& plan) const {
  TRY(Validate());
  std::string_view root = il::InstallRoot(plan.SelectedLocation);
  // Cleaning first resolves ".." segments, so a path that climbs out of the versions directory
  // fails the prefix test.
  std::string cleaned = common::cleanPath(plan.BinaryPath);
  if (root.empty() || plan.InstallRoot != root || !cleaned.starts_with(std::string(root) + "/versions/"))
    return fail("systemd unit 安装方案无效");
  const std::string runtimeDir = fmt::format("/run/nbr/{}", UID);
  const std::string uid = std::to_string(UID);
  // ParseInstalledBinary expects the binary as the first argument, and ParseCredentialFile expects
  // the path directly after its flag.
  const std::array<std::string, 15> args = {
      plan.BinaryPath,
      "--data-dir",
      "/var/lib/Nimbarra",
      "--runtime-dir",
      runtimeDir,
      "--credential-file",
      CredentialPath(),  // where the program of this user reads it
      "--ipc",
      common::joinPath(runtimeDir, "control.sock"),
      "--allowed-uid",
      uid,
      "--tcp=true",
      "--tcp-address",
      "127.0.0.1:0",
      "--start-service",
  };
  std::string exec = "ExecStart=";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) exec += ' ';
    exec += QuoteArgument(args[i]);
  }
  // UMask and RuntimeDirectoryPreserve are matched as whole lines by ParseStartsService. Units of
  // all users share /run/nbr, and without the preserve setting systemd would remove it, with the
  // other users' subdirectories, when one unit stops.
  return "[Unit]\n"
         "Description=Nimbarra V15 control daemon\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n" +
         exec +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=5s\n"
         "RuntimeDirectory=nbr\n"
         "RuntimeDirectoryMode=0755\n"
         "RuntimeDirectoryPreserve=yes\n"
         "UMask=0022\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

namespace {

struct ManagedRoot {
  std::string_view root;
  std::string_view location;
};
// An empty location marks a root that is still recognised but counts as historical;
// InstalledLocation turns it into an error.
constexpr std::array<ManagedRoot, 4> managedRoots = {{
    {il::VarLibRoot, il::LocationVarLib},
    {il::UsrLocalRoot, il::LocationUsrLocal},
    {"/usr/lib/Nimbarra", ""},
    {"/usr/lib/nbr", ""},
}};

// The views point into text and must not outlive it. A final line break yields one more empty
// line: "a\n" gives "a" and "".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

Result<std::string> readUnit(const std::string& path) {
  common::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(Error::fromErrno(errno, "open " + path));
  std::string data;
  char buf[16384];
  // Reads until the limit is exceeded or the file ends, so an oversized unit is noticed without
  // loading all of it.
  while (data.size() <= MaxUnitBytes) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read " + path));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (data.empty() || data.size() > MaxUnitBytes) return fail("systemd unit 大小无效");
  return data;
}

}  // namespace

// Accepts only root, "/versions/", a valid version and the daemon's name, with nothing between or
// after. A file one directory deeper fails because the remainder after the version must equal the
// name.
std::optional<ManagedExecutable> ManagedBinary(std::string_view path) {
  for (const ManagedRoot& r : managedRoots) {
    std::string prefix = std::string(r.root) + "/versions/";
    if (!path.starts_with(prefix)) continue;
    std::string_view rest = path.substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view version = rest.substr(0, slash);
    if (rest.substr(slash + 1) != il::DaemonExecutableName || !il::ValidVersion(version)) continue;
    return ManagedExecutable{il::Location(r.location), std::string(version)};
  }
  return std::nullopt;
}

Result<InstalledExecutable> ParseInstalledBinary(std::string_view text) {
  for (std::string_view line : splitLines(text)) {
    if (!line.starts_with("ExecStart=\"")) continue;
    // 11 is the length of the prefix ExecStart=" including its opening quote.
    std::string_view rest = line.substr(11);
    size_t close = rest.find('"');
    if (close == std::string_view::npos || close == 0) return fail("systemd unit 缺少受管 ExecStart");
    // ManagedBinary compares text literally, so doubled slashes and dot segments have to be
    // resolved first.
    std::string path = common::cleanPath(rest.substr(0, close));
    auto managed = ManagedBinary(path);
    if (!managed) return fail("systemd unit 后端路径不受支持");
    return InstalledExecutable{path, managed->Version};
  }
  return fail("systemd unit 缺少受管 ExecStart");
}

// True only when all three marks are present, so a unit that has the start flag but lacks either
// setting yields false.
bool ParseStartsService(std::string_view text) {
  bool startFlag = false, umask = false, preserve = false;
  for (std::string_view line : splitLines(text)) {
    if (line.starts_with("ExecStart=")) startFlag = line.find("\"--start-service\"") != std::string_view::npos;
    if (line == "UMask=0022") umask = true;
    if (line == "RuntimeDirectoryPreserve=yes") preserve = true;
  }
  return startFlag && umask && preserve;
}

Result<std::string> ParseCredentialFile(std::string_view text) {
  // Ends with the value's opening quote, so the copy below starts at the first character of the
  // path.
  constexpr std::string_view flag = "\"--credential-file\" \"";
  for (std::string_view line : splitLines(text)) {
    if (!line.starts_with("ExecStart=")) continue;
    size_t at = line.find(flag);
    if (at == std::string_view::npos) break;
    std::string path;
    for (size_t i = at + flag.size(); i < line.size(); ++i) {
      if (line[i] == '"') return path;
      // Steps over the backslash so the escaped character is copied as it is; a quote after a
      // backslash therefore does not end the path. A value with no closing quote falls through to
      // the error.
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      path.push_back(line[i]);
    }
    break;
  }
  return fail("systemd unit 缺少控制凭据路径");
}

Result<std::string> InstalledCredentialFile(const std::string& unitPath) {
  std::string text = TRY(readUnit(unitPath));
  return ParseCredentialFile(text);
}

Result<InstalledExecutable> InstalledBinary(const std::string& unitPath) {
  std::string text = TRY(readUnit(unitPath));
  return ParseInstalledBinary(text);
}

Result<InstalledPlace> InstalledLocation(const std::string& unitPath, InstalledExecutable* legacy) {
  InstalledExecutable exe = TRY(InstalledBinary(unitPath));
  auto managed = ManagedBinary(exe.Path);
  if (!managed || managed->Location.empty()) {
    // legacy is filled only for a recognised historical root and may be null. Failures to read or
    // parse return earlier and leave it untouched, which lets a caller tell the cases apart.
    if (legacy) *legacy = exe;
    return fail("systemd unit 仍使用历史安装目录");
  }
  return InstalledPlace{managed->Location, exe.Path, exe.Version};
}

Result<bool> StartsService(const std::string& unitPath) {
  std::string text = TRY(readUnit(unitPath));
  return ParseStartsService(text);
}

}  // namespace nbr::systemdunit
