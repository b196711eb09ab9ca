#pragma once

// The installer's command line and the checks a request passes before anything runs as root.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace nbr::linuxhelper {

inline constexpr std::string_view UsageText =
    "usage: nbr-service-installer install <uid> <auto|usr-local|var-lib> | <restart|uninstall> <uid>";

struct Request {
  std::string action;
  std::string uid;
  std::string mode;
};

// The argument shape (without the program name); nullopt means a usage error (exit 2).
std::optional<Request> ParseArguments(const std::vector<std::string>& args);

// PKEXEC_UID when non-empty, else SUDO_UID.
std::string RequestingUID(std::string_view pkexecUID, std::string_view sudoUID);

// Checks action, target uid, requester and mode; returns the target uid.
common::Result<int64_t> ValidateRequest(const Request& request, std::string_view requestingUID);

struct LocalUser {
  int64_t uid = 0;
  std::string name;
  std::string home;
  int64_t gid = 0;
};

// Looks the user up in the passwd file itself: a static program cannot load the name-service
// modules. Fails with "无法解析目标本地用户" when there is no such user, group or home.
common::Result<LocalUser> LookupLocalUser(int64_t uid, const std::string& passwdPath = "/etc/passwd");

}  // namespace nbr::linuxhelper
