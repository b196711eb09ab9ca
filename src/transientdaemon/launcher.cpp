#include "transientdaemon/launcher.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/files.h"
#include "common/process.h"
#include "common/version.h"
#include "privilegedstage/root_owned.h"
#include "serviceinstall/linuxadapter/bundle_check.h"
#include "serviceinstall/linuxadapter/resource_dir.h"
#include "serviceinstall/linuxadapter/runner.h"
#include "serviceinstall/linuxhelper/transient.h"
#include "serviceinstall/resourcebundle/manifest.h"

namespace nbr::transientdaemon {

using common::Error;
using common::fail;
using common::joinPath;

namespace {

// The bundle as the daemon needs it: verified, and listing every daemon file.
common::Status verifyBundle(const std::string& dir, const std::string& version) {
  auto manifest = resourcebundle::Verify(dir, resourcebundle::ServiceBundleExpectation(version));
  if (!manifest) return fail(manifest.error());
  for (std::string_view name : DaemonFiles) {
    if (!manifest->Has(name)) return fail(Error::make("manifest does not list " + std::string(name)));
  }
  return {};
}

}  // namespace

common::Result<std::unique_ptr<ChildProcess>> LinuxLauncher::Start() {
  if (config_.pkexecPath.empty()) return fail("当前桌面环境没有可用的 polkit 图形授权");
  const std::string& dir = config_.resourceDir;
  for (std::string_view name : DaemonFiles) {
    if (!linuxadapter::UsableFile(joinPath(dir, name))) return fail("临时后端进程资源缺失或不是普通文件");
  }
  // Files nobody but root can change are run where they are, by the resolved path that was
  // checked (a link on the way may be repointed); checked before the verification so that what
  // was verified cannot change afterwards.
  std::vector<std::string_view> used(DaemonFiles.begin(), DaemonFiles.end());
  used.push_back(resourcebundle::ManifestFileName);
  auto inPlace = privilegedstage::CheckRootOwnedFiles(dir, used);
  std::string runDir = inPlace ? *inPlace : dir;
  std::string version = config_.version.empty() ? std::string(kProductVersion) : config_.version;
  if (auto verified = verifyBundle(runDir, version); !verified)
    return fail(verified.error().replaceText("临时后端进程资源完整性校验失败"));

  std::string runtimeDir = common::parentDir(config_.descriptorPath);
  SupervisedCommand command;
  if (inPlace) {
    command.argv = linuxhelper::TransientDaemonCommand(runDir, config_.uid, runtimeDir, config_.credentialPath);
    command.argv.insert(command.argv.begin(), config_.pkexecPath);
  } else {
    // The user can change the staging copy for as long as it exists: root reads it only while
    // the installer copies it, hashing against the manifest, and never runs the daemon from it.
    if (!linuxadapter::UsableFile(joinPath(dir, linuxadapter::InstallerName)))
      return fail("临时后端进程资源缺失或不是普通文件");
    privilegedstage::CopyOptions options;
    options.tempRoot = config_.tempRoot;
    auto staged = privilegedstage::Copy(dir, StagingEntries, options);
    if (!staged) return fail(staged.error().wrap("暂存临时后端资源"));
    if (auto verified = verifyBundle(staged->dir, version); !verified) {
      staged->cleanup();
      return fail(verified.error().replaceText("暂存后的临时后端资源完整性校验失败"));
    }
    runDir = staged->dir;
    command.cleanup = staged->cleanup;
    command.argv = {config_.pkexecPath, joinPath(runDir, linuxadapter::InstallerName),
                    "transient",        std::to_string(config_.uid),
                    runtimeDir,         config_.credentialPath};
  }
  command.env = config_.env;
  command.mapError = PkexecExitMapping;
  command.abandonGrace = config_.abandonGrace;
  auto started = StartSupervised(std::move(command));
  if (started) lastRunDir_ = runDir;
  return started;
}

std::vector<std::string> BundleDirCandidates(std::string_view base) {
  std::string b(base);
  return {b,
          b + "/resources",
          b + "/../lib/Nimbarra/resources",
          "/var/lib/Nimbarra/app/resources",
          b + "/../lib/nbr/resources",
          "/usr/lib/nbr/resources"};
}

std::string ChooseBundleDir(std::string_view base, const std::vector<std::string>& candidates) {
  for (const std::string& dir : candidates) {
    if (linuxadapter::UsableFile(joinPath(dir, "nimbarra.cli"))) return common::cleanPath(dir);
  }
  return common::cleanPath(base);
}

LauncherConfig DefaultLauncherConfig(const backendclient::Config& client, const std::string& version) {
  LauncherConfig c;
  c.descriptorPath = client.DescriptorPath;
  c.credentialPath = client.CredentialPath;
  std::error_code ec;
  std::string base = common::parentDir(std::filesystem::read_symlink("/proc/self/exe", ec).string());
  c.resourceDir = ChooseBundleDir(base, BundleDirCandidates(base));
  const char* path = std::getenv("PATH");
  c.pkexecPath = common::findInSearchPath("pkexec", path ? path : "", common::SearchEntries::AbsoluteOnly);
  c.version = version;
  c.uid = getuid();
  // A root child must not be steered by the loader or AppImage variables of the user's session.
  c.env = linuxadapter::SanitisedEnvironment(linuxadapter::ProcessEnvironment());
  return c;
}

}  // namespace nbr::transientdaemon
