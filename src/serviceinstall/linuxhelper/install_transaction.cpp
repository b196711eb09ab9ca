#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>

#include "common/files.h"
#include "serviceinstall/linuxhelper/errors.h"
#include "serviceinstall/linuxhelper/install_files.h"
#include "serviceinstall/linuxhelper/installer.h"
#include "serviceinstall/linuxhelper/location_event.h"
#include "serviceinstall/linuxhelper/location_facts.h"
#include "serviceinstall/linuxhelper/probes.h"
#include "serviceinstall/linuxhelper/user_files.h"
#include "serviceinstall/resourcebundle/manifest.h"
#include "serviceinstall/systemdunit/unit.h"

namespace nbr::linuxhelper {

using common::ContextPtr;
using common::Error;
using common::fail;
using common::Result;
using common::Status;
namespace il = installlocation;
namespace rb = resourcebundle;

namespace {

struct InstallResource {
  std::string source;  // empty: the target must not exist
  std::string target;
  mode_t mode = 0644;
  std::string old;
  mode_t oldMode = 0;
  bool oldExists = false;
};

InstallResource resource(std::string source, std::string target, mode_t mode) {
  InstallResource r;
  r.source = std::move(source);
  r.target = std::move(target);
  r.mode = mode;
  return r;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Status restoreResources(const std::vector<InstallResource>& resources, size_t count) {
  std::vector<Error> failures;
  for (size_t i = count; i-- > 0;) {
    const InstallResource& r = resources[i];
    if (r.oldExists) {
      if (auto st = AtomicWrite(r.target, r.old, r.oldMode); !st) failures.push_back(st.error());
    } else if (unlink(r.target.c_str()) != 0 && errno != ENOENT) {
      failures.push_back(Error::fromErrno(errno, "remove " + r.target));
    }
  }
  if (failures.empty()) return {};
  return fail(Error::join(std::move(failures)));
}

Result<rb::Manifest> verifySourceBundle(const std::string& dir, const std::string& version) {
  auto manifest = rb::Verify(dir, rb::ServiceBundleExpectation(version));
  if (!manifest) return fail(manifest.error().wrap("校验安装资源"));
  std::vector<std::string> names = {std::string(rb::ManifestFileName)};
  for (const rb::Resource& r : manifest->Resources) names.push_back(r.Name);
  for (const std::string& name : names) {
    struct stat st {};
    if (lstat(common::joinPath(dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return fail(fmt::format("安装资源缺失或不是普通文件: {}", name));
  }
  return manifest;
}

}  // namespace

Result<std::string> ExecutableDirectory() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return fail(Error::fromErrno(errno, "readlink /proc/self/exe"));
  return common::parentDir(std::string(buf, static_cast<size_t>(n)));
}

readiness::Probe Installer::makeProbe(const LocalUser& user) const {
  readiness::Probe probe;
  probe.descriptorPath = fmt::format("/run/nbr/{}/control.json", user.uid);
  probe.policy = "tcp";
  probe.interval = o_.readinessInterval;
  if (o_.statusClient) {
    auto query = o_.statusClient(probe.descriptorPath, common::cleanPath(user.home + "/" + std::string(UserTokenPath)),
                                 o_.requestTimeout);
    probe.status =
        StatusAsUser(std::move(query), static_cast<uid_t>(user.uid), static_cast<gid_t>(user.gid), user.home);
  }
  return probe;
}

Result<std::vector<il::Plan>> Installer::BuildPlans(const std::string& mode, const std::string& unitPath) {
  auto parsed = il::ParseMode(mode);
  if (!parsed) return fail(withKind(InstallErrorKind::LocationInvalid, parsed.error()));
  il::Facts facts = DetectFacts(unitPath);
  auto candidates = il::Candidates(*parsed, facts.Existing, facts.SELinux, facts.OSTreeUsrLocal, facts.SteamOS);
  if (!candidates) return fail(withKind(InstallErrorKind::LocationInvalid, candidates.error()));
  std::vector<il::Plan> plans;
  for (const il::Location& loc : candidates->locations) {
    auto plan = il::NewPlan(*parsed, loc, facts.Existing, candidates->reasonCode, facts.SELinux, o_.version);
    if (!plan) return fail(withKind(InstallErrorKind::LocationInvalid, plan.error()));
    plans.push_back(std::move(*plan));
  }
  return plans;
}

Status Installer::Install(const ContextPtr& ctx, const LocalUser& user, const std::string& mode) {
  systemdunit::Spec spec{user.uid, user.home};
  std::vector<il::Plan> plans = TRY(BuildPlans(mode, spec.UnitPath()));
  std::vector<Error> remembered;
  for (size_t i = 0; i < plans.size(); ++i) {
    const il::Plan& plan = plans[i];
    const bool more = i + 1 < plans.size();
    WriteLocationEvent("service_install_location_selected", "checking", "", plan);
    if (auto probed = ProbeInstallRoot(plan.InstallRoot); !probed) {
      const Error& e = probed.error();
      remembered.push_back(e.wrap(plan.SelectedLocation));
      WriteLocationEvent("service_install_location_probe_failed", "checking", errorClass(e), plan);
      if (plan.RequestedMode != il::ModeAuto || !isLocationError(e)) return fail(e);
      if (more) WriteLocationEvent("service_install_location_fallback", "checking", errorClass(e), plan);
      continue;
    }
    auto installed = InstallWithPlan(ctx, user, plan);
    if (installed) return {};
    const Error& r = installed.error();
    RemoveIfEmpty(plan.InstallRoot);
    if (plan.RequestedMode != il::ModeAuto || !isLocationError(r)) return fail(r);
    remembered.push_back(r.wrap(plan.SelectedLocation));
    WriteLocationEvent("service_install_location_probe_failed", "probing", errorClass(r), plan);
    if (more) WriteLocationEvent("service_install_location_fallback", "probing", errorClass(r), plan);
  }
  // The remembered failures are kept as text only: their location kinds must not outrank this one.
  return fail(withKind(InstallErrorKind::LocationCandidatesExhausted, Error::join(std::move(remembered)).text()));
}

Status Installer::InstallWithPlan(const ContextPtr& ctx, const LocalUser& user, const il::Plan& plan) {
  // 1. The source bundle.
  std::string sourceDir = o_.sourceDir;
  if (sourceDir.empty()) sourceDir = TRY(ExecutableDirectory());
  rb::Manifest manifest = TRY(verifySourceBundle(sourceDir, o_.version));

  // 2-3. The daemon as it runs now.
  readiness::Probe probe = makeProbe(user);
  auto before = probe.Capture();
  if (!before) return fail(before.error().wrap("读取安装前控制连接描述"));
  bool alreadyCurrent = false;
  if (probe.status) {
    auto quick = common::Context::withTimeout(ctx, o_.requestTimeout);
    readiness::StatusView view = probe.status(quick, "tcp");
    alreadyCurrent = view.online && view.compatible && view.daemonVersion == manifest.Version;
  }

  // 4. Resources and unit text.
  const std::string versionDir = common::parentDir(plan.BinaryPath);
  auto src = [&](std::string_view name) { return common::joinPath(sourceDir, name); };
  auto dst = [&](std::string_view name) { return common::joinPath(versionDir, name); };
  const bool caddy = manifest.Has("nimbarra.caddy");
  const bool iframe = manifest.Has("iframe_api");
  std::vector<InstallResource> resources = {
      resource(src("nimbarra.cli"), plan.BinaryPath, 0755),
      resource(caddy ? src("nimbarra.caddy") : "", dst("nimbarra.caddy"), 0755),
      resource(caddy ? src("NBR_rules.ini") : "", dst("NBR_rules.ini"), 0644),
      resource(iframe ? src("iframe_api") : "", dst("iframe_api"), 0644),
      resource(iframe ? src("iframe_api.js") : "", dst("iframe_api.js"), 0644),
      resource(src(rb::ManifestFileName), dst(rb::ManifestFileName), 0644),
  };
  systemdunit::Spec spec{user.uid, user.home};
  const std::string unitText = TRY(spec.Render(plan));
  const std::string unitPath = spec.UnitPath();
  const std::string unitName = spec.UnitName();

  // 5. The unit as it is now; a migration carries an install from the other location.
  ExistingFile oldUnit = TRY(ReadExisting(unitPath));
  std::string oldPath;
  if (oldUnit.exists) {
    if (auto exe = systemdunit::ParseInstalledBinary(oldUnit.content)) oldPath = exe->Path;
  }
  const bool migrating =
      !oldPath.empty() && !common::cleanPath(oldPath).starts_with(common::cleanPath(plan.InstallRoot) + "/versions/");
  if (migrating) WriteLocationEvent("service_install_location_migration_started", "staging", "", plan);
  // The running daemon of the same version is current only where it already runs from the new
  // path; after a move it must be restarted, or it would go on running from removed files.
  const bool samePath = common::cleanPath(oldPath) == common::cleanPath(plan.BinaryPath);
  if (alreadyCurrent && oldUnit.exists && !samePath) alreadyCurrent = false;

  // 6. Snapshots.
  for (InstallResource& r : resources) {
    ExistingFile existing = TRY(ReadExisting(r.target));
    r.oldExists = existing.exists;
    r.old = std::move(existing.content);
    r.oldMode = existing.mode;
  }

  // Folders this transaction created are removed again once their files are restored away.
  auto removeCreatedFolders = [&](size_t count) {
    bool anyExisted = false;
    for (size_t i = 0; i < count; ++i) anyExisted = anyExisted || resources[i].oldExists;
    if (count > 0 && !anyExisted) {
      RemoveIfEmpty(versionDir);
      RemoveIfEmpty(common::parentDir(versionDir));
      RemoveIfEmpty(common::parentDir(common::parentDir(versionDir)));
    }
  };
  auto restoreAndClean = [&](Error e, size_t count) -> Error {
    auto restored = restoreResources(resources, count);
    if (!restored) {
      return withKind(InstallErrorKind::RollbackFailed,
                      fmt::format("候选位置准备失败: {}；资源恢复失败: {}", e.text(), restored.error().text()));
    }
    removeCreatedFolders(count);
    return e;
  };

  // 7. Deploy.
  for (size_t k = 0; k < resources.size(); ++k) {
    const InstallResource& r = resources[k];
    Status st;
    if (!r.source.empty()) {
      st = AtomicCopy(r.source, r.target, r.mode);
    } else if (unlink(r.target.c_str()) != 0 && errno != ENOENT) {
      st = fail(Error::fromErrno(errno, "remove " + r.target));
    }
    if (!st) return fail(restoreAndClean(st.error().wrap(fmt::format("部署服务资源 {}", baseName(r.target))), k));
  }
  // 8-10. Check what was deployed.
  if (auto v = rb::Verify(versionDir, rb::ServiceBundleExpectation(o_.version)); !v)
    return fail(restoreAndClean(v.error().wrap("验证已部署服务资源"), resources.size()));
  if (auto st = RestoreSELinuxContext(ctx, versionDir, plan.SELinuxMode); !st)
    return fail(restoreAndClean(st.error(), resources.size()));
  if (auto st = ProbeSystemdExec(ctx, plan.BinaryPath); !st) return fail(restoreAndClean(st.error(), resources.size()));
  // 11. The unit.
  if (auto st = AtomicWrite(unitPath, unitText, 0644); !st)
    return fail(restoreAndClean(st.error().wrap("写 systemd unit"), resources.size()));

  // From here on a failure also puts the old unit back.
  auto rollbackAction = [&]() -> Status {
    std::vector<Error> failures;
    if (auto st = restoreResources(resources, resources.size()); !st) {
      failures.push_back(st.error());
    } else {
      removeCreatedFolders(resources.size());
    }
    if (oldUnit.exists) {
      if (auto st = AtomicWrite(unitPath, oldUnit.content, oldUnit.mode); !st) failures.push_back(st.error());
    } else if (unlink(unitPath.c_str()) != 0 && errno != ENOENT) {
      failures.push_back(Error::fromErrno(errno, "remove " + unitPath));
    }
    if (auto st = o_.systemctl(common::Context::background(), {"daemon-reload"}); !st) failures.push_back(st.error());
    if (failures.empty()) return {};
    return fail(Error::join(std::move(failures)));
  };
  auto finishFailure = [&](const Error& e, const Status& r) -> Error {
    if (migrating) {
      std::vector<Error> both = {e};
      if (!r) both.push_back(r.error());
      WriteLocationEvent("service_install_location_rollback", "rolling_back", errorClass(Error::join(both)), plan);
      // The migration kinds replace whatever kind the failure had.
      if (!r)
        return withKind(InstallErrorKind::MigrationRollbackFailed,
                        fmt::format("{}；回滚: {}", e.text(), r.error().text()));
      return withKind(InstallErrorKind::MigrationFailed, e.text());
    }
    if (r) return e;
    return withKind(InstallErrorKind::RollbackFailed, fmt::format("{}；回退: {}", e.text(), r.error().text()));
  };
  auto unitCommitFailure = [&](const Error& e) { return finishFailure(e, rollbackAction()); };
  auto installFailure = [&](const Error& e) {
    // The rollback gets a fresh deadline: the request's may be what ended the install.
    auto fresh = common::Context::withTimeout(common::Context::background(), o_.rollbackTimeout);
    std::vector<Error> failures;
    if (oldUnit.exists) {
      if (auto st = o_.systemctl(fresh, {"stop", unitName}); !st) failures.push_back(st.error());
    } else if (auto st = o_.systemctl(fresh, {"disable", "--now", unitName}); !st) {
      failures.push_back(st.error());
    }
    if (auto st = rollbackAction(); !st) failures.push_back(st.error());
    if (oldUnit.exists) {
      if (auto st = o_.systemctl(fresh, {"restart", unitName}); !st) failures.push_back(st.error());
    }
    Status r;
    if (!failures.empty()) r = fail(Error::join(std::move(failures)));
    return finishFailure(e, r);
  };

  // 12. Reload.
  if (auto st = o_.systemctl(ctx, {"daemon-reload"}); !st) return fail(unitCommitFailure(st.error()));
  // 13. Start.
  std::vector<std::string> start;
  if (alreadyCurrent) {
    start = oldUnit.exists ? std::vector<std::string>{"enable", "--force", "--now", unitName}
                           : std::vector<std::string>{"enable", "--now", unitName};
  } else {
    start = oldUnit.exists ? std::vector<std::string>{"restart", unitName}
                           : std::vector<std::string>{"enable", "--now", unitName};
  }
  if (auto st = o_.systemctl(ctx, start); !st) return fail(installFailure(st.error().wrap("启动 systemd 服务")));
  // 14. Enabled at boot.
  if (auto st = o_.systemctl(ctx, {"is-enabled", "--quiet", unitName}); !st)
    return fail(installFailure(st.error().wrap("验证 systemd 服务开机启用状态")));
  // 15. Ready.
  if (!alreadyCurrent) {
    auto bounded = common::Context::withTimeout(ctx, o_.readinessTimeout);
    if (auto st = probe.Wait(bounded, manifest.Version, *before); !st)
      return fail(installFailure(withKind(InstallErrorKind::ReadinessFailed, st.error())));
  }
  // 16. The previous version's folder.
  if (!oldPath.empty() && !samePath) (void)RemoveInstalledVersion(oldPath, unitPath);
  // 17.
  if (migrating) WriteLocationEvent("service_install_location_migration_committed", "completed", "", plan);
  return {};
}

}  // namespace nbr::linuxhelper
