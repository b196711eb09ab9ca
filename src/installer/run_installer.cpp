/*
 * Carries out one privileged request from parsing to exit status. The arguments are parsed and
 * validated, root is required, and the user is looked up before the action is chosen. A transient
 * request runs the daemon and mirrors how it ended, while the other actions go through an
 * Installer that is given the status client factory. Failures travel back through TRY to the
 * caller, except for a parse failure, which prints the usage text here.
 */
#include "installer/run_installer.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/context.h"
#include "serviceinstall/linuxhelper/errors.h"
#include "serviceinstall/linuxhelper/request.h"
#include "serviceinstall/linuxhelper/transient.h"
#include "serviceinstall/systemdunit/unit.h"

namespace nbr::installer {

using common::fail;
using common::Result;

namespace {

// An unset variable and an empty one look the same to the caller.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Result<int> runInstaller(const std::vector<std::string>& args) {
  // Folders are created with 0755 and must come out so under whatever umask the caller had.
  umask(022);
  auto request = linuxhelper::ParseArguments(args);
  if (!request) {
    std::fprintf(stderr, "%s\n", std::string(linuxhelper::UsageText).c_str());
    return linuxhelper::ExitUsage;
  }
  auto ctx = common::Context::withTimeout(common::Context::background(), std::chrono::seconds(120));

  int64_t uid =
      TRY(linuxhelper::ValidateRequest(*request, linuxhelper::RequestingUID(env("PKEXEC_UID"), env("SUDO_UID"))));
  // Tested after validation, so an invalid request is reported as such even without root.
  if (geteuid() != 0) return fail("服务帮助程序必须由 pkexec 或 sudo 以 root 运行");
  linuxhelper::LocalUser user = TRY(linuxhelper::ResolveLocalUser(uid));
  TRY((systemdunit::Spec{uid, user.home, request->configHome}.Validate()));

  if (request->action == "transient") {
    int status = TRY(linuxhelper::RunTransientDaemon(*request, user, std::string(linuxhelper::InstallerVersion)));
    if (WIFSIGNALED(status)) {
      // Ends the same way, so that pkexec's caller sees what ended the daemon.
      std::signal(WTERMSIG(status), SIG_DFL);
      std::raise(WTERMSIG(status));
      // Reached only if the raised signal did not end the process, for instance because it is
      // blocked; SIGTERM (15) then gives 143.
      return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
  }

  linuxhelper::InstallerOptions options;
  options.configHome = request->configHome;
  options.statusClient = controlStatusClient();
  linuxhelper::Installer installer(std::move(options));
  if (request->action == "install") {
    TRY(installer.Install(ctx, user, request->mode));
  } else if (request->action == "restart") {
    TRY(installer.Restart(ctx, user));
  } else {
    // Whatever action is not matched above ends here, so a new action needs its own branch before
    // this one.
    TRY(installer.Uninstall(ctx, user));
  }
  return linuxhelper::ExitSuccess;
}

}  // namespace nbr::installer
