/*
 * Runs the session-only daemon from a private copy of its files. RunTransientDaemon drives the
 * steps in a fixed order: check the credential path, make a fresh folder, copy the verified files
 * into it, start the daemon from there and wait for it. Each step needs the one before, since the
 * command line points into the folder that the copy filled. The folder is removed after a failed
 * copy as well as after the run.
 */
#include "serviceinstall/linuxhelper/transient.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/files.h"
#include "common/spawn_setup.h"
#include "privilegedstage/copy.h"
#include "privilegedstage/root_owned.h"
#include "serviceinstall/linuxhelper/install_files.h"
#include "serviceinstall/linuxhelper/installer.h"
#include "serviceinstall/resourcebundle/manifest.h"

namespace nbr::linuxhelper {

using common::Error;
using common::fail;
using common::Result;
using common::Status;
namespace rb = resourcebundle;

namespace {

// Creates first and judges afterwards, so a folder that was already there meets the same rule as a
// new one. lstat makes a symlink in the root's place fail the directory test.
Status prepareRoot(const std::string& root) {
  TRY(common::makeDirs(root, 0755));
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "lstat " + root));
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail("临时后端副本目录不是 root 专用目录: " + root);
  return privilegedstage::CheckRootOwnedPath(root);
}

}  // namespace

Result<std::string> MakeTransientFolder(std::span<const std::string> roots, int64_t uid) {
  // Each root's reason is kept, so that when none is usable the final error explains every
  // refusal.
  std::vector<Error> refused;
  for (const std::string& root : roots) {
    if (Status ready = prepareRoot(root); !ready) {
      refused.push_back(ready.error());
      continue;
    }
    struct statvfs fs {};
    if (statvfs(root.c_str(), &fs) != 0) {
      refused.push_back(Error::fromErrno(errno, "statvfs " + root));
      continue;
    }
    // The daemon could not be executed from such a mount, so the next root is tried.
    if ((fs.f_flag & ST_NOEXEC) != 0) {
      refused.push_back(Error::make(root + " 所在文件系统禁止执行程序"));
      continue;
    }
    std::string folder = common::joinPath(root, std::to_string(uid) + "-XXXXXX");
    // mkdtemp overwrites the six X's in place, so `folder` then holds the real name. A failure
    // here ends the search and does not move on to the next root.
    if (mkdtemp(folder.data()) == nullptr) return fail(Error::fromErrno(errno, "mkdtemp " + folder));
    return folder;
  }
  return fail(Error::join(std::move(refused)).wrap("没有可运行临时后端的 root 专用目录"));
}

Status CopyDaemonFiles(const std::string& sourceDir, const std::string& version, const std::string& targetDir) {
  auto bundle = rb::VerifyBundle(sourceDir, rb::ServiceBundleExpectation(version));
  if (!bundle) return fail(bundle.error().wrap("校验临时后端资源"));
  for (const privilegedstage::Entry& entry : privilegedstage::DaemonBundleEntries) {
    // Points into `bundle->files`, so `bundle` must stay alive and unchanged until the copy is
    // done.
    const rb::VerifiedFile* checked = nullptr;
    for (const rb::VerifiedFile& f : bundle->files) {
      if (f.Name == entry.name) checked = &f;
    }
    // Files copied in earlier rounds stay in `targetDir` on this and the later failure; the caller
    // removes the whole folder.
    if (!checked) return fail("临时后端资源清单未列出 " + std::string(entry.name));
    std::string name(entry.name);
    if (Status copied =
            CopyVerified(common::joinPath(sourceDir, name), *checked, common::joinPath(targetDir, name), entry.mode);
        !copied)
      return fail(copied.error().wrap("复制临时后端资源"));
  }
  return {};
}

std::vector<std::string> TransientDaemonCommand(const std::string& folder, int64_t uid, const std::string& runtimeDir,
                                                const std::string& credentialPath) {
  return {common::joinPath(folder, "nimbarra.cli"),
          "--control-only",
          "--runtime-dir",
          runtimeDir,
          "--credential-file",
          credentialPath,
          "--ipc",
          common::joinPath(runtimeDir, "control.sock"),
          "--allowed-uid",
          std::to_string(uid),
          "--caddy",
          common::joinPath(folder, "nimbarra.caddy"),
          "--rules",
          common::joinPath(folder, "NBR_rules.ini")};
}

Result<int> RunUntilEnd(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("run: empty argument vector");
  // Blocked before the start, so that neither the child's end nor a signal to pass on is missed;
  // the child starts with every signal unblocked and at its default.
  sigset_t waited, previous;
  sigemptyset(&waited);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&waited, sig);
  sigprocmask(SIG_BLOCK, &waited, &previous);
  // Puts the old signal mask back on every return path, including a failed spawn.
  struct Restore {
    sigset_t* mask;
    ~Restore() { sigprocmask(SIG_SETMASK, mask, nullptr); }
  } restore{&previous};

  common::SpawnSetup setup;
  auto args = common::cArray(argv);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, hence `rc` and not errno below. It takes argv[0]
  // as a path and does not search PATH.
  int rc = posix_spawn(&pid, argv[0].c_str(), setup.actions(), setup.attributes(), args.data(), environ);
  if (rc != 0) return fail(Error::fromErrno(rc, "exec: \"" + argv[0] + "\""));
  for (;;) {
    int sig = sigwaitinfo(&waited, nullptr);
    if (sig < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "sigwaitinfo"));
    }
    // The loop ends as soon as waitpid reaps the child, so no signal is sent to `pid` after that.
    if (sig != SIGCHLD) {
      kill(pid, sig);
      continue;
    }
    int status = 0;
    // SIGCHLD can also report a stopped child. WNOHANG then yields 0 and the loop goes back to
    // waiting, where a blocking call would stop signals from being passed on.
    pid_t done = waitpid(pid, &status, WNOHANG);
    // This is the raw wait status, not the exit code: an exit with 3 comes back as 768 on Linux,
    // to be decoded with WIFEXITED and WEXITSTATUS.
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return fail(Error::fromErrno(errno, "waitpid"));
  }
}

Result<int> RunTransientDaemon(const Request& request, const LocalUser& user, const std::string& version) {
  // Checked before anything is created, so a refused path leaves no folder behind.
  TRY(CheckCredentialPath(request.credentialPath, user.home));
  // The staging copy pkexec ran this program from.
  const std::string source = TRY(ExecutableDirectory());
  const std::string folder = TRY(MakeTransientFolder(TransientCopyRoots, user.uid));
  // Removal errors are dropped so that they cannot replace the copy error or the daemon's result.
  auto remove = [&folder] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  };
  if (Status copied = CopyDaemonFiles(source, version, folder); !copied) {
    remove();
    return fail(copied.error());
  }
  // Held in a variable so that the folder is removed before the result is returned, also when the
  // start failed.
  auto ended = RunUntilEnd(TransientDaemonCommand(folder, user.uid, request.runtimeDir, request.credentialPath));
  remove();
  return ended;
}

}  // namespace nbr::linuxhelper
