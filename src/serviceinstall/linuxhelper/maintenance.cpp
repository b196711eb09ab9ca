/*
 * Restarts and uninstalls one user's daemon service, and deletes the version folder its unit ran
 * from. Both operations start from the installed unit file, which names the executable and so the
 * folder to verify or to remove. Uninstall stops the service, deletes the unit, reloads systemd
 * and only then removes program files, so no unit of this user still points at them. The removal
 * is shared code that first looks for other users' units and checks who may write the parent
 * folder.
 */
#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/files.h"
#include "serviceinstall/linuxhelper/errors.h"
#include "serviceinstall/linuxhelper/install_files.h"
#include "serviceinstall/linuxhelper/installer.h"
#include "serviceinstall/resourcebundle/manifest.h"
#include "serviceinstall/systemdunit/unit.h"

namespace nbr::linuxhelper {

using common::ContextPtr;
using common::Error;
using common::fail;
using common::Result;
using common::Status;

Status Installer::Restart(const ContextPtr& ctx, const LocalUser& user) {
  systemdunit::Spec spec{user.uid, user.home};
  systemdunit::InstalledExecutable exe = TRY(systemdunit::InstalledBinary(spec.UnitPath()));
  // Checked before systemctl is called, so a damaged bundle fails here and the daemon that is
  // running stays up.
  if (auto v =
          resourcebundle::Verify(common::parentDir(exe.Path), resourcebundle::ServiceBundleExpectation(exe.Version));
      !v)
    return fail(v.error().wrap("校验已安装服务资源"));
  // The token where the installed unit has the daemon write it, as long as that is in the home.
  std::string tokenPath = spec.CredentialPath();
  if (auto installed = systemdunit::InstalledCredentialFile(spec.UnitPath());
      installed && common::isWithin(*installed, user.home))
    tokenPath = common::cleanPath(*installed);
  readiness::Probe probe = makeProbe(user, tokenPath);
  // Must be taken before the restart: Wait gets it as the earlier state, and a capture made
  // afterwards could already show the new daemon.
  auto before = probe.Capture();
  if (!before) return fail(before.error().wrap("读取重启前控制连接描述"));
  TRY(o_.systemctl(ctx, {"restart", spec.UnitName()}));
  // The timeout starts once systemctl has returned, so time spent in the restart itself does not
  // use up readinessTimeout.
  auto bounded = common::Context::withTimeout(ctx, o_.readinessTimeout);
  if (auto st = probe.Wait(bounded, exe.Version, *before); !st)
    return fail(withKind(InstallErrorKind::ReadinessFailed, st.error()));
  return {};
}

Status Installer::Uninstall(const ContextPtr& ctx, const LocalUser& user) {
  systemdunit::Spec spec{user.uid, user.home};
  const std::string unitPath = spec.UnitPath();
  bool exists = TRY(RegularOrMissing(unitPath));
  std::string version;
  if (exists) {
    // Despite its name the variable holds the executable's path. It has to be read now, because
    // the unit that names it is deleted below.
    version = TRY(systemdunit::InstalledBinary(unitPath)).Path;
    TRY(o_.systemctl(ctx, {"disable", "--now", spec.UnitName()}));
  } else {
    // With no unit left to ask, as after an uninstall that broke off, the files are looked for
    // under the var-lib location for this installer's own version.
    version = TRY(installlocation::BinaryPath(installlocation::LocationVarLib, o_.version));
  }
  // ENOENT is accepted so that an uninstall can be run again after the unit is already gone.
  if (unlink(unitPath.c_str()) != 0 && errno != ENOENT) return fail(Error::fromErrno(errno, "remove " + unitPath));
  RemoveStaleTemporaries(common::parentDir(unitPath));
  // systemd keeps the deleted unit loaded until it is told to read its unit files again.
  TRY(o_.systemctl(ctx, {"daemon-reload"}));
  return RemoveInstalledVersion(version, unitPath);
}

bool Installer::versionInUseByOtherUnit(const std::string& executablePath, const std::string& ownUnitPath) const {
  const std::string versionDir = common::parentDir(common::cleanPath(executablePath));
  DIR* dir = opendir(o_.unitDirectory.c_str());
  if (!dir) return false;
  bool inUse = false;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (!name.starts_with("nbr-") || !name.ends_with(".service")) continue;
    std::string path = common::joinPath(o_.unitDirectory, name);
    if (path == common::cleanPath(ownUnitPath)) continue;
    // Only regular unit files count; a link here is not one of ours.
    if (auto regular = RegularOrMissing(path); !regular || !*regular) continue;
    auto exe = systemdunit::InstalledBinary(path);
    // Folders are compared, not executables, because removal empties the whole folder: a unit
    // running another program from it also keeps it.
    if (exe && common::parentDir(exe->Path) == versionDir) {
      inUse = true;
      break;
    }
  }
  closedir(dir);
  return inUse;
}

Status Installer::RemoveInstalledVersion(const std::string& executablePath, const std::string& ownUnitPath) {
  if (versionInUseByOtherUnit(executablePath, ownUnitPath)) return {};
  // Whoever may write the folder holding the version folders may swap one for a link, and root
  // would delete through it: that folder must be root's alone, and it is used as checked.
  const std::string cleaned = common::cleanPath(executablePath);
  // Two steps up from the executable: /r/versions/1.2/app gives /r/versions.
  const std::string versionsDir = common::parentDir(common::parentDir(cleaned));
  char buf[PATH_MAX];
  if (!realpath(versionsDir.c_str(), buf)) {
    // An uninstall killed before its last step leaves the install root empty.
    if (errno == ENOENT) {
      RemoveIfEmpty(common::parentDir(versionsDir));
      return {};
    }
    return fail(Error::fromErrno(errno, "realpath " + versionsDir));
  }
  // From here on paths are built from the resolved folder plus the last two segments of the
  // original path, so the folder whose owner and mode are checked is the one deleted from.
  const std::string versions(buf);
  struct stat st {};
  if (stat(versions.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "stat " + versions));
  if (st.st_uid != o_.versionsOwner) return fail(fmt::format("版本目录的上级目录不是 root 所有: {}", versions));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(fmt::format("版本目录的上级目录允许非 root 修改: {}", versions));
  auto lastSegment = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
  const std::string versionDir = common::joinPath(versions, lastSegment(common::parentDir(cleaned)));
  const std::vector<std::string> files = {
      common::joinPath(versionDir, lastSegment(cleaned)),
      common::joinPath(versionDir, "nimbarra.caddy"),
      common::joinPath(versionDir, "NBR_rules.ini"),
      common::joinPath(versionDir, "iframe_api"),
      common::joinPath(versionDir, "iframe_api.js"),
      common::joinPath(versionDir, resourcebundle::ManifestFileName),
  };
  // A missing file is skipped, so a removal that stopped halfway can be finished by a second run.
  for (const std::string& file : files) {
    bool regular = TRY(RegularOrMissing(file));
    if (!regular) continue;
    if (unlink(file.c_str()) != 0) return fail(Error::fromErrno(errno, "remove " + file));
  }
  RemoveStaleTemporaries(versionDir);
  // Innermost first, since a parent can only become empty once its child is gone. A folder that
  // still holds something, such as another version, stays.
  RemoveIfEmpty(versionDir);
  RemoveIfEmpty(common::parentDir(versionDir));
  RemoveIfEmpty(common::parentDir(common::parentDir(versionDir)));
  return {};
}

}  // namespace nbr::linuxhelper
