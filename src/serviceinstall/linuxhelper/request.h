#pragma once

// The installer's command line and the checks a request passes before anything runs as root.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace nbr::linuxhelper {

inline constexpr std::string_view UsageText =
    "usage: nbr-service-installer install <uid> <auto|usr-local|var-lib> [<config-folder>] | <restart|uninstall> "
    "<uid>";

struct Request {
  Request(std::string action, std::string uid, std::string mode, std::string configHome = "")
      : action(std::move(action)), uid(std::move(uid)), mode(std::move(mode)), configHome(std::move(configHome)) {}

  std::string action;
  std::string uid;
  std::string mode;
  std::string configHome;  // install only; empty: ~/.config
  // "transient" only: where the session-only daemon publishes, and its token file.
  std::string runtimeDir = {};
  std::string credentialPath = {};
};

// The argument shape (without the program name); nullopt means a usage error (exit 2). Besides
// the shapes of the usage line, the program's own "transient <uid> <runtime-dir> <credential-file>"
// runs the session-only daemon.
std::optional<Request> ParseArguments(const std::vector<std::string>& args);

// PKEXEC_UID when non-empty, else SUDO_UID.
std::string RequestingUID(std::string_view pkexecUID, std::string_view sudoUID);

// Checks action, target uid, requester and mode, and for "transient" the form of its paths: the
// runtime folder is "/run/nbr/<uid>", the token file an absolute path written the short way
// without control characters. Returns the target uid.
common::Result<int64_t> ValidateRequest(const Request& request, std::string_view requestingUID);

// The daemon writes its token as root: only inside the target user's home.
common::Status CheckCredentialPath(std::string_view path, std::string_view home);

struct LocalUser {
  int64_t uid = 0;
  std::string name;
  std::string home;
  int64_t gid = 0;
};

// Looks the user up in a passwd file. Fails with "无法解析目标本地用户" when there is no such
// user, group or home.
common::Result<LocalUser> LookupLocalUser(int64_t uid, const std::string& passwdPath);

// The one entry for `uid` in `getent passwd <uid>`'s output, with the same checks.
common::Result<LocalUser> ParseGetentPasswd(std::string_view output, int64_t uid);

// Looks the user up in the system's user database (network accounts and systemd-userdb users
// included): a static program cannot load the name-service modules, so the system's own getent
// answers, run from a root-only folder with a clean environment. Without a trusted getent, the
// passwd file.
common::Result<LocalUser> ResolveLocalUser(int64_t uid);

}  // namespace nbr::linuxhelper
