/*
 * Turns the helper's command line into a checked request and finds the user it concerns.
 * ParseArguments looks only at the number and place of arguments; ValidateRequest then checks
 * their values and ties the target UID to the user who asked for elevation. The UID it returns is
 * what the lookup takes, through getent or, failing a usable getent, /etc/passwd.
 * CheckCredentialPath comes last, since it needs the home folder that the lookup yields.
 */
#include "serviceinstall/linuxhelper/request.h"

#include <charconv>

#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "privilegedstage/root_owned.h"
#include "serviceinstall/installlocation/location.h"
#include "serviceinstall/linuxhelper/errors.h"

namespace nbr::linuxhelper {

using common::fail;
using common::Result;

namespace {

// How long the user database may take to answer (a network directory included).
constexpr std::chrono::seconds kUserLookupTimeout{10};

}  // namespace

std::optional<Request> ParseArguments(const std::vector<std::string>& args) {
  // Handled first because its four arguments are action, UID, runtime folder and credential path,
  // with no mode; under the general rules the third would be read as a mode.
  if (!args.empty() && args[0] == "transient") {
    if (args.size() != 4) return std::nullopt;
    Request r{args[0], args[1], ""};
    r.runtimeDir = args[2];
    r.credentialPath = args[3];
    return r;
  }
  if (args.size() < 2 || args.size() > 4) return std::nullopt;
  // An unknown action with a single argument after it passes here and is refused in
  // ValidateRequest.
  const std::string& action = args[0];
  if (action == "install") {
    if (args.size() < 3) return std::nullopt;
    return Request{action, args[1], args[2], args.size() == 4 ? args[3] : ""};
  }
  if (args.size() >= 3) return std::nullopt;  // a mode after another action
  return Request{action, args[1], ""};
}

std::string RequestingUID(std::string_view pkexecUID, std::string_view sudoUID) {
  // The pkexec value wins when both are set. If both are empty the result is empty, which
  // ValidateRequest refuses.
  return std::string(!pkexecUID.empty() ? pkexecUID : sudoUID);
}

namespace {

std::optional<int64_t> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (start == text.size()) return std::nullopt;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  int64_t value = 0;
  // from_chars accepts a minus but not a plus, so "+5" loses its sign first. A number beyond
  // int64_t, such as 9223372036854775808, sets ec and gives nullopt.
  std::string_view digits = text[0] == '+' ? text.substr(1) : text;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

constexpr std::string_view BadCredentialPath = "临时后端凭据文件路径无效";
constexpr size_t MaxPathBytes = 4095;

// Absolute, no control character, and already in the form cleanPath gives (no ".", "..", "//" or
// trailing slash): the path named is the path checked.
bool plainAbsolutePath(std::string_view path) {
  if (path.empty() || path.size() > MaxPathBytes || path.front() != '/') return false;
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 names, do not turn negative and count
  // as control characters.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return common::cleanPath(path) == path;
}

}  // namespace

Result<int64_t> ValidateRequest(const Request& request, std::string_view requestingUID) {
  if (request.action != "install" && request.action != "restart" && request.action != "uninstall" &&
      request.action != "transient")
    return fail("服务动作无效");
  auto uid = parseDecimal(request.uid);
  // Zero is refused too, so root cannot be the target of a request.
  if (!uid || *uid <= 0) return fail("目标 UID 无效");
  auto requester = parseDecimal(requestingUID);
  // Numbers are compared, not text: "01000" and "1000" are the same user.
  if (!requester || *requester != *uid) return fail("目标 UID 与提权请求用户不一致");
  if (request.action == "install") {
    auto mode = installlocation::ParseMode(request.mode);
    if (!mode) return fail(withKind(InstallErrorKind::LocationInvalid, mode.error()));
  } else if (request.action == "transient") {
    // Only one folder is accepted per user: for UID 1000 it is /run/nbr/1000. It is built from the
    // parsed number, so a UID given as "+1000" needs the same path.
    if (request.runtimeDir != "/run/nbr/" + std::to_string(*uid)) return fail("临时后端运行目录无效");
    // Only the form is checked here; whether the path lies in the user's home is for
    // CheckCredentialPath.
    if (!plainAbsolutePath(request.credentialPath)) return fail(std::string(BadCredentialPath));
  } else if (!blank(request.mode)) {
    return fail("当前服务动作不接受安装位置参数");
  }
  return *uid;
}

namespace {

// name:password:uid:gid:gecos:home:shell; nullopt when the entry is another user's or not a
// user at all (a NIS "+"/"-" line).
std::optional<Result<LocalUser>> passwdEntry(std::string_view line, int64_t uid) {
  std::vector<std::string_view> fields = common::splitOn(line, ':');
  // Six fields reach as far as the home folder; the shell is not used and may be absent.
  if (fields.size() < 6 || fields[0].empty() || fields[0][0] == '+' || fields[0][0] == '-') return std::nullopt;
  auto entryUID = parseDecimal(fields[2]);
  if (!entryUID || *entryUID != uid) return std::nullopt;
  auto gid = parseDecimal(fields[3]);
  // The line belongs to the wanted user but is unusable, so this is a failure, not nullopt, and
  // LookupLocalUser stops instead of trying later lines.
  if (fields[5].empty() || !gid || *gid < 0) return fail("无法解析目标本地用户");
  return LocalUser{uid, std::string(fields[0]), std::string(fields[5]), *gid};
}

}  // namespace

common::Status CheckCredentialPath(std::string_view path, std::string_view home) {
  // A home of "/" would let it write anywhere.
  std::string base = common::cleanPath(home) + "/";
  // The slash at the end of base makes the match stop at a folder boundary: home /home/ann does
  // not admit /home/anna/token. A home of "/" turns into "//" and is refused.
  if (base == "//" || !plainAbsolutePath(path) || !path.starts_with(base)) return fail(std::string(BadCredentialPath));
  return {};
}

Result<LocalUser> LookupLocalUser(int64_t uid, const std::string& passwdPath) {
  auto data = common::readFileLimited(passwdPath, 16 * 1024 * 1024);
  if (!data) return fail(data.error().replaceText("无法解析目标本地用户"));
  std::string_view text = *data;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // The last line may lack its newline.
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // The first entry with this UID wins, even if it is a failure.
    if (auto entry = passwdEntry(line, uid)) return std::move(*entry);
  }
  return fail("无法解析目标本地用户");
}

Result<LocalUser> ParseGetentPasswd(std::string_view output, int64_t uid) {
  // Exactly one line of exactly seven fields: anything else (a message, a second entry) is not
  // trusted to be the answer.
  if (!output.ends_with('\n')) return fail("无法解析目标本地用户");
  std::string_view line = output.substr(0, output.size() - 1);
  if (line.find('\n') != std::string_view::npos || common::splitOn(line, ':').size() != 7)
    return fail("无法解析目标本地用户");
  auto entry = passwdEntry(line, uid);
  if (!entry) return fail("无法解析目标本地用户");
  // Unwraps the inner result, so a matching entry with a bad home or group ends here. An empty
  // home has been refused by then, which makes front() valid below.
  LocalUser user = TRY(std::move(*entry));
  if (user.home.front() != '/') return fail("无法解析目标本地用户");
  return user;
}

Result<LocalUser> ResolveLocalUser(int64_t uid) {
  constexpr std::string_view getent = "getent";
  auto dir = privilegedstage::CheckRootOwnedFiles("/usr/bin", std::span(&getent, 1));
  // The file knows only local accounts, whereas getent also asks the other sources the system is
  // set up with, such as a network directory.
  if (!dir) return LookupLocalUser(uid, "/etc/passwd");
  common::ProcessSpec spec;
  spec.argv = {common::joinPath(*dir, getent), "passwd", std::to_string(uid)};
  spec.env = common::systemToolEnvironment();
  spec.outputLimit = 64 * 1024;
  auto ctx = common::Context::withTimeout(common::Context::background(), kUserLookupTimeout);
  // Once getent has been started its answer is final: a timeout or an unknown user does not fall
  // back to /etc/passwd.
  auto ran = common::runProcess(ctx, spec);
  // getent exits 2 when there is no such user; every failure gives the same answer.
  if (!ran || ran->exitStatus != 0) return fail("无法解析目标本地用户");
  return ParseGetentPasswd(ran->output, uid);
}

}  // namespace nbr::linuxhelper
