// Feeds arbitrary command lines (NUL-separated: the requesting UID, then the arguments) and
// getent answers to the privileged installer's request readers: a request they let through
// names a positive UID, the requester's, and only paths of the expected form.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "serviceinstall/linuxhelper/request.h"
#include "serviceinstall/systemdunit/unit.h"

using namespace nbr;

namespace {

// Holds for an absolute path without control bytes that cleanPath leaves as it is, so a path with
// anything left to clean up fails.
bool plainPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return false;
  return common::cleanPath(path) == path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields = common::splitOn(text, '\0');
  std::vector<std::string> parts(fields.begin(), fields.end());
  // The text "1000", NUL, "install" gives the requester "1000" and the single argument "install".
  // Taking front() relies on splitOn returning at least one field, even for empty input.
  std::string requester = parts.front();
  std::vector<std::string> args(parts.begin() + 1, parts.end());

  if (auto request = linuxhelper::ParseArguments(args)) {
    // A refusal at either step is a fine outcome; the checks below concern only requests that
    // passed both the parsing and the validation.
    if (auto uid = linuxhelper::ValidateRequest(*request, requester)) {
      if (*uid <= 0) __builtin_trap();
      if (request->action == "transient") {
        // The folder must be built from the validated UID: for 1000 it is exactly "/run/nbr/1000".
        if (request->runtimeDir != "/run/nbr/" + std::to_string(*uid) || !plainPath(request->credentialPath))
          __builtin_trap();
        // The trailing slash matters: without it "/home/user2/token" would count as lying inside
        // "/home/user".
        if (linuxhelper::CheckCredentialPath(request->credentialPath, "/home/user") &&
            !request->credentialPath.starts_with("/home/user/"))
          __builtin_trap();
      } else if (request->action != "install" && request->action != "restart" && request->action != "uninstall") {
        __builtin_trap();
      }
      (void)systemdunit::Spec(*uid, "/home/user", request->configHome).Validate();
    }
  }

  // The whole input is read a second time, now as a getent answer for UID 1000. Colon and newline
  // separate passwd fields and lines, so neither may remain inside a name or home.
  if (auto user = linuxhelper::ParseGetentPasswd(text, 1000)) {
    if (user->uid != 1000 || user->name.empty() || user->home.empty() || user->home.front() != '/' || user->gid < 0 ||
        user->name.find_first_of(":\n") != std::string::npos || user->home.find_first_of(":\n") != std::string::npos)
      __builtin_trap();
  }
  return 0;
}
