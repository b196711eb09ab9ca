/*
 * Installs the service by trying planned locations in order and running one transaction for each.
 * `Installer::Install` builds the plans, probes each root and moves on to the next only in
 * automatic mode and only after a location error. A transaction first verifies the source, looks
 * at the running daemon and the current unit, and keeps the old files in memory. It then copies
 * files, checks the location, writes the unit, starts the service and waits for it, noting its
 * changes in a rollback record. A failing step undoes what the record holds; old versions are
 * removed only after success.
 */
#include <dirent.h>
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

// One file of the version folder, with what is needed to put it back. The old content is held in
// memory, so a rollback does not depend on a backup file on disk.
struct InstallResource {
  std::string source;                         // empty: the target must not exist
  const rb::VerifiedFile* checked = nullptr;  // what the source was when it was verified
  std::string target;
  mode_t mode = 0644;
  std::string old;
  mode_t oldMode = 0;
  bool oldExists = false;
};

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One install into one planned location as a sequence of named steps. Each step that changes the
// machine notes in the rollback record what it changed; a failure undoes exactly that.
class InstallTransaction {
 public:
  // Apart from the probe, the arguments are kept as references, so they must outlive the
  // transaction.
  InstallTransaction(Installer& installer, const InstallerOptions& options, const ContextPtr& ctx,
                     const LocalUser& user, const il::Plan& plan, readiness::Probe probe)
      : installer_(installer), o_(options), ctx_(ctx), user_(user), plan_(plan), probe_(std::move(probe)) {}

  Status run();

 private:
  // Steps that only look.
  Status verifySource();
  Status observeDaemon();
  Status planResources();
  Status readCurrentUnit();
  Status snapshotTargets();
  // Steps that change the machine.
  Status deploy();
  Status checkLocation();
  Status writeUnit();
  Status reload();
  Status startService();
  Status awaitReady();
  void retireOldVersion();

  // Undoing what the record holds.
  Error rollBack(const Error& cause);
  Status restoreResources() const;
  void removeCreatedFolders() const;
  Status restoreFilesAndUnit();
  Error rollBackService(const Error& cause);
  Error finishFailure(const Error& cause, const Status& rollback) const;

  Installer& installer_;
  const InstallerOptions& o_;
  const ContextPtr& ctx_;
  const LocalUser& user_;
  const il::Plan& plan_;
  readiness::Probe probe_;

  std::string sourceDir_;
  rb::VerifiedBundle bundle_;
  // Captured before any change and handed to the readiness wait, which runs after the service was
  // started.
  readiness::Snapshot before_;
  // Set by `observeDaemon` and possibly withdrawn by `readCurrentUnit`; it decides how the service
  // is started and whether readiness is awaited.
  bool alreadyCurrent_ = false;
  std::string versionDir_;
  std::vector<InstallResource> resources_;
  std::string unitText_;
  std::string unitPath_;
  std::string unitName_;
  ExistingFile oldUnit_;
  // Empty when there is no unit or when no binary path can be parsed from it; neither case counts
  // as a migration.
  std::string oldPath_;
  bool migrating_ = false;
  bool samePath_ = false;

  struct RollbackRecord {
    size_t deployed = 0;                      // resources_[0, deployed) were replaced or removed
    std::vector<std::string> createdFolders;  // deepest first; removed again when empty
    bool unitWritten = false;                 // the unit file was replaced (reloaded or not)
    bool serviceTouched = false;              // systemctl was asked to start or restart it
  } record_;
};

// The first five steps return their error directly because there is nothing to undo yet. From
// `deploy` on, each failure goes through `rollBack`. Retiring old versions comes last because the
// transaction has no way to undo it.
Status InstallTransaction::run() {
  TRY(verifySource());
  TRY(observeDaemon());
  TRY(planResources());
  TRY(readCurrentUnit());
  TRY(snapshotTargets());
  using Step = Status (InstallTransaction::*)();
  for (Step step : {&InstallTransaction::deploy, &InstallTransaction::checkLocation, &InstallTransaction::writeUnit,
                    &InstallTransaction::reload, &InstallTransaction::startService, &InstallTransaction::awaitReady}) {
    if (auto st = (this->*step)(); !st) return fail(rollBack(st.error()));
  }
  retireOldVersion();
  return {};
}

// The source bundle. What is verified here is what deploy must copy: each file's identity and
// digest are kept.
Status InstallTransaction::verifySource() {
  sourceDir_ = o_.sourceDir;
  if (sourceDir_.empty()) sourceDir_ = TRY(ExecutableDirectory());
  auto bundle = rb::VerifyBundle(sourceDir_, rb::ServiceBundleExpectation(o_.version));
  if (!bundle) return fail(bundle.error().wrap("校验安装资源"));
  bundle_ = std::move(*bundle);
  for (const rb::VerifiedFile& f : bundle_.files) {
    // `lstat` does not follow links, so a resource that is a link is refused even when it points
    // to a regular file.
    struct stat st {};
    if (lstat(common::joinPath(sourceDir_, f.Name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return fail(fmt::format("安装资源缺失或不是普通文件: {}", f.Name));
  }
  return {};
}

// The daemon as it runs now: its descriptor, and whether it already is this version.
Status InstallTransaction::observeDaemon() {
  auto before = probe_.Capture();
  if (!before) return fail(before.error().wrap("读取安装前控制连接描述"));
  before_ = std::move(*before);
  // Without a status function the version cannot be asked for, so the daemon counts as not current
  // and an existing service is restarted.
  if (probe_.status) {
    auto quick = common::Context::withTimeout(ctx_, o_.requestTimeout);
    readiness::StatusView view = probe_.status(quick, "tcp");
    alreadyCurrent_ = view.online && view.compatible && view.daemonVersion == bundle_.manifest.Version;
  }
  return {};
}

// Resources and unit text.
Status InstallTransaction::planResources() {
  versionDir_ = common::parentDir(plan_.BinaryPath);
  // Returns a pointer into `bundle_.files`, which stays valid because the bundle is not changed
  // after `verifySource`.
  auto checked = [&](std::string_view name) -> const rb::VerifiedFile* {
    for (const rb::VerifiedFile& f : bundle_.files) {
      if (f.Name == name) return &f;
    }
    return nullptr;
  };
  // With `present` false both the source and the checked record stay empty, which `deploy` takes
  // as an order to remove the target.
  auto resource = [&](std::string_view name, bool present, std::string target, mode_t mode) {
    InstallResource r;
    if (present) {
      r.source = common::joinPath(sourceDir_, name);
      r.checked = checked(name);
    }
    r.target = std::move(target);
    r.mode = mode;
    return r;
  };
  auto dst = [&](std::string_view name) { return common::joinPath(versionDir_, name); };
  const bool caddy = bundle_.manifest.Has("nimbarra.caddy");
  const bool iframe = bundle_.manifest.Has("iframe_api");
  // The order is the deployment order: the manifest is last, so it is put in place only after the
  // other files were handled without error. Rollback goes through the list backwards.
  resources_ = {
      resource("nimbarra.cli", true, plan_.BinaryPath, 0755),
      resource("nimbarra.caddy", caddy, dst("nimbarra.caddy"), 0755),
      resource("NBR_rules.ini", caddy, dst("NBR_rules.ini"), 0644),
      resource("iframe_api", iframe, dst("iframe_api"), 0644),
      resource("iframe_api.js", iframe, dst("iframe_api.js"), 0644),
      resource(rb::ManifestFileName, true, dst(rb::ManifestFileName), 0644),
  };
  for (const InstallResource& r : resources_) {
    // `deploy` chooses between copying and removing by `checked` alone. Without this check, a file
    // that the manifest announces but that has no verified record would be deleted from the target
    // instead of copied.
    if (!r.source.empty() && !r.checked) return fail(fmt::format("安装资源缺失或不是普通文件: {}", baseName(r.source)));
  }
  systemdunit::Spec spec{user_.uid, user_.home, o_.configHome};
  // Rendering happens before the first change, so a spec that cannot be rendered ends the install
  // with nothing to roll back.
  unitText_ = TRY(spec.Render(plan_));
  unitPath_ = spec.UnitPath();
  unitName_ = spec.UnitName();
  return {};
}

// The unit as it is now; a migration carries an install from the other location.
Status InstallTransaction::readCurrentUnit() {
  oldUnit_ = TRY(ReadExisting(unitPath_));
  if (oldUnit_.exists) {
    if (auto exe = systemdunit::ParseInstalledBinary(oldUnit_.content)) oldPath_ = exe->Path;
  }
  // With an install root of "/b", an old binary below "/a/versions/" is a migration, while one
  // below "/b/versions/" is an ordinary upgrade. The trailing slash keeps a sibling such as
  // "/b/versions-old" from matching.
  migrating_ = !oldPath_.empty() &&
               !common::cleanPath(oldPath_).starts_with(common::cleanPath(plan_.InstallRoot) + "/versions/");
  if (migrating_) WriteLocationEvent("service_install_location_migration_started", "staging", "", plan_);
  // The running daemon of the same version is current only where it already runs from the new
  // path; after a move it must be restarted, or it would go on running from removed files.
  samePath_ = common::cleanPath(oldPath_) == common::cleanPath(plan_.BinaryPath);
  // If there is no unit file, a daemon of the right version still counts as current;
  // `startService` then only enables and starts the unit.
  if (alreadyCurrent_ && oldUnit_.exists && !samePath_) alreadyCurrent_ = false;
  return {};
}

// All targets are read before `deploy` touches the first one. `ReadExisting` refuses links and
// other non-regular files, so such a target stops the install while nothing has changed.
Status InstallTransaction::snapshotTargets() {
  for (InstallResource& r : resources_) {
    ExistingFile existing = TRY(ReadExisting(r.target));
    r.oldExists = existing.exists;
    r.old = std::move(existing.content);
    r.oldMode = existing.mode;
  }
  return {};
}

Status InstallTransaction::deploy() {
  // The version folder and the two above it, as far as this install creates them.
  for (std::string dir = versionDir_; record_.createdFolders.size() < 3; dir = common::parentDir(dir)) {
    struct stat st {};
    // The first folder that exists ends the search. If "/r" exists but "/r/versions" does not,
    // "/r/versions/2" and "/r/versions" are noted, in that order. This has to happen before the
    // first copy, which creates them.
    if (lstat(dir.c_str(), &st) == 0) break;
    record_.createdFolders.push_back(dir);
  }
  RemoveStaleTemporaries(versionDir_);
  for (const InstallResource& r : resources_) {
    Status st;
    // A resource without a checked record is not part of this bundle, so a copy left from an
    // earlier install is removed; one that is already absent is fine.
    if (r.checked) {
      st = CopyVerified(r.source, *r.checked, r.target, r.mode);
    } else if (unlink(r.target.c_str()) != 0 && errno != ENOENT) {
      st = fail(Error::fromErrno(errno, "remove " + r.target));
    }
    if (!st) return fail(st.error().wrap(fmt::format("部署服务资源 {}", baseName(r.target))));
    // Counted only after success, since a failed copy leaves its target as it was. If the third
    // resource fails, the count is 2 and only the first two are restored.
    ++record_.deployed;
  }
  return {};
}

// SELinux contexts, and that systemd can execute the daemon from there.
Status InstallTransaction::checkLocation() {
  // Contexts come first because SELinux can deny execution by label, which would make the probe
  // fail. Both run before the unit is written, so a failure here is undone by restoring files
  // alone.
  TRY(RestoreSELinuxContext(ctx_, versionDir_, plan_.SELinuxMode));
  return ProbeSystemdExec(ctx_, plan_.BinaryPath);
}

Status InstallTransaction::writeUnit() {
  RemoveStaleTemporaries(common::parentDir(unitPath_));
  if (auto st = AtomicWrite(unitPath_, unitText_, 0644); !st) return fail(st.error().wrap("写 systemd unit"));
  // Set only after the write succeeded; a failed atomic write leaves the old unit in place and
  // needs no undoing.
  record_.unitWritten = true;
  return {};
}

// A failure here finds the unit written but the service untouched, so rollback restores files and
// unit without stopping or restarting the service.
Status InstallTransaction::reload() { return o_.systemctl(ctx_, {"daemon-reload"}); }

Status InstallTransaction::startService() {
  std::vector<std::string> start;
  // A current daemon is enabled with `--now`, which starts it if it is stopped but does not
  // restart it if it runs. Otherwise an existing unit is restarted so that the new binary is used,
  // and a new unit is enabled and started in one call.
  if (alreadyCurrent_) {
    start = oldUnit_.exists ? std::vector<std::string>{"enable", "--force", "--now", unitName_}
                            : std::vector<std::string>{"enable", "--now", unitName_};
  } else {
    start = oldUnit_.exists ? std::vector<std::string>{"restart", unitName_}
                            : std::vector<std::string>{"enable", "--now", unitName_};
  }
  // Set before the first call because a `systemctl` command that fails may already have changed
  // the service's state.
  record_.serviceTouched = true;
  // A unit that is there but not enabled (an install killed before it enabled the unit) is
  // enabled before its restart.
  if (!alreadyCurrent_ && oldUnit_.exists) {
    if (auto st = o_.systemctl(ctx_, {"enable", unitName_}); !st) return fail(st.error().wrap("启动 systemd 服务"));
  }
  if (auto st = o_.systemctl(ctx_, start); !st) return fail(st.error().wrap("启动 systemd 服务"));
  // With `--quiet` the answer is the exit status alone, so a unit that is not enabled arrives here
  // as an error.
  if (auto st = o_.systemctl(ctx_, {"is-enabled", "--quiet", unitName_}); !st)
    return fail(st.error().wrap("验证 systemd 服务开机启用状态"));
  return {};
}

Status InstallTransaction::awaitReady() {
  // A daemon that was already current was not restarted, so there is no new start to wait for.
  if (alreadyCurrent_) return {};
  auto bounded = common::Context::withTimeout(ctx_, o_.readinessTimeout);
  // The kind is added around the probe's own error, so both stay findable for the exit code.
  if (auto st = probe_.Wait(bounded, bundle_.manifest.Version, before_); !st)
    return fail(withKind(InstallErrorKind::ReadinessFailed, st.error()));
  return {};
}

// The previous version's folder goes once the new one runs, and so does any other version folder
// beside the new one that no unit runs (an upgrade killed after it wrote the unit leaves one).
void InstallTransaction::retireOldVersion() {
  // Results are ignored here and below: the new service already runs, and leftover files must not
  // turn a success into a failure. With the same path, the old version is the one just installed
  // and must stay.
  if (!oldPath_.empty() && !samePath_) (void)installer_.RemoveInstalledVersion(oldPath_, unitPath_);
  const std::string versions = common::parentDir(versionDir_);
  if (DIR* dir = opendir(versions.c_str())) {
    // The names are collected and the folder closed before anything is removed, so the listing is
    // not changed while it is being read.
    std::vector<std::string> others;
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      // Only entries reported as real folders are taken; links are skipped, and so are entries
      // whose type the file system does not report.
      if (name != "." && name != ".." && entry->d_type == DT_DIR && common::joinPath(versions, name) != versionDir_)
        others.push_back(common::joinPath(common::joinPath(versions, name), baseName(plan_.BinaryPath)));
    }
    closedir(dir);
    for (const std::string& exe : others) (void)installer_.RemoveInstalledVersion(exe, unitPath_);
  }
  if (migrating_) WriteLocationEvent("service_install_location_migration_committed", "completed", "", plan_);
}

// Picks the smallest undo that covers the record. The service flag is set only after the unit
// flag, because the service starts after the unit was written.
Error InstallTransaction::rollBack(const Error& cause) {
  if (record_.unitWritten && record_.serviceTouched) return rollBackService(cause);
  if (record_.unitWritten) return finishFailure(cause, restoreFilesAndUnit());
  // Only files changed: put them back.
  auto restored = restoreResources();
  // The cause is passed on as text, which drops its location kind. `Install` therefore stops here
  // instead of trying another location while files are still unrestored.
  if (!restored) {
    return withKind(InstallErrorKind::RollbackFailed,
                    fmt::format("候选位置准备失败: {}；资源恢复失败: {}", cause.text(), restored.error().text()));
  }
  removeCreatedFolders();
  // Returned unchanged, so a location kind from `checkLocation` survives and lets `Install` go on
  // to the next candidate.
  return cause;
}

Status InstallTransaction::restoreResources() const {
  std::vector<Error> failures;
  // Counts down without going below zero in an unsigned type: 3 visits 2, 1 and 0, and 0 visits
  // nothing. One failure does not stop the rest; they are collected and reported together.
  for (size_t i = record_.deployed; i-- > 0;) {
    const InstallResource& r = resources_[i];
    if (r.oldExists) {
      if (auto st = AtomicWrite(r.target, r.old, r.oldMode); !st) failures.push_back(st.error());
    } else if (unlink(r.target.c_str()) != 0 && errno != ENOENT) {
      failures.push_back(Error::fromErrno(errno, "remove " + r.target));
    }
  }
  if (failures.empty()) return {};
  return fail(Error::join(std::move(failures)));
}

void InstallTransaction::removeCreatedFolders() const {
  // Deepest first, so that a parent has already lost its child folder when its turn comes. A
  // folder that holds anything else stays.
  for (const std::string& dir : record_.createdFolders) RemoveIfEmpty(dir);
}

// The files, the unit and systemd's view of it as they were.
Status InstallTransaction::restoreFilesAndUnit() {
  std::vector<Error> failures;
  // The folders are left alone when a resource could not be restored, but the unit is still put
  // back below.
  if (auto st = restoreResources(); !st) {
    failures.push_back(st.error());
  } else {
    removeCreatedFolders();
  }
  if (oldUnit_.exists) {
    if (auto st = AtomicWrite(unitPath_, oldUnit_.content, oldUnit_.mode); !st) failures.push_back(st.error());
  } else if (unlink(unitPath_.c_str()) != 0 && errno != ENOENT) {
    failures.push_back(Error::fromErrno(errno, "remove " + unitPath_));
  }
  // The reload follows the unit's restoration, or systemd would go on using the definition of the
  // failed install. It has its own context because the install's may already be cancelled.
  if (auto st = o_.systemctl(common::Context::background(), {"daemon-reload"}); !st) failures.push_back(st.error());
  if (failures.empty()) return {};
  return fail(Error::join(std::move(failures)));
}

// The new service stopped, the old install back and, where there was one, running again.
Error InstallTransaction::rollBackService(const Error& cause) {
  // The rollback gets a fresh deadline: the request's may be what ended the install.
  auto fresh = common::Context::withTimeout(common::Context::background(), o_.rollbackTimeout);
  std::vector<Error> failures;
  // An old unit is only stopped, since it will run again. A new one is disabled as well, while its
  // file still exists, because the restore below removes that file.
  if (oldUnit_.exists) {
    if (auto st = o_.systemctl(fresh, {"stop", unitName_}); !st) failures.push_back(st.error());
  } else if (auto st = o_.systemctl(fresh, {"disable", "--now", unitName_}); !st) {
    failures.push_back(st.error());
  }
  if (auto st = restoreFilesAndUnit(); !st) failures.push_back(st.error());
  // The restart comes after the old files, the old unit and the reload, so systemd starts the old
  // install. It is tried even when an earlier step failed.
  if (oldUnit_.exists) {
    if (auto st = o_.systemctl(fresh, {"restart", unitName_}); !st) failures.push_back(st.error());
  }
  Status r;
  if (!failures.empty()) r = fail(Error::join(std::move(failures)));
  return finishFailure(cause, r);
}

// Reached only after the unit was written. Failures before that return from `rollBack` directly
// and keep their own kind, even during a migration.
Error InstallTransaction::finishFailure(const Error& cause, const Status& rollback) const {
  if (migrating_) {
    // The class in the event is taken from both errors, so a kind found only in the rollback error
    // can still decide it.
    std::vector<Error> both = {cause};
    if (!rollback) both.push_back(rollback.error());
    WriteLocationEvent("service_install_location_rollback", "rolling_back", errorClass(Error::join(both)), plan_);
    // The migration kinds replace whatever kind the failure had.
    if (!rollback)
      return withKind(InstallErrorKind::MigrationRollbackFailed,
                      fmt::format("{}；回滚: {}", cause.text(), rollback.error().text()));
    return withKind(InstallErrorKind::MigrationFailed, cause.text());
  }
  // A complete rollback leaves the cause and its kinds untouched; an incomplete one turns the
  // cause into text, so `RollbackFailed` (21) decides the exit code.
  if (rollback) return cause;
  return withKind(InstallErrorKind::RollbackFailed, fmt::format("{}；回退: {}", cause.text(), rollback.error().text()));
}

}  // namespace

Result<std::string> ExecutableDirectory() {
  char buf[PATH_MAX];
  // `readlink` does not end its result with a zero byte, so the string is built from the returned
  // length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return fail(Error::fromErrno(errno, "readlink /proc/self/exe"));
  return common::parentDir(std::string(buf, static_cast<size_t>(n)));
}

// For user id 1000 the descriptor is "/run/nbr/1000/control.json". The status function is set only
// when a client factory is configured; `observeDaemon` checks for it before calling.
readiness::Probe Installer::makeProbe(const LocalUser& user, const std::string& tokenPath) const {
  readiness::Probe probe;
  probe.descriptorPath = fmt::format("/run/nbr/{}/control.json", user.uid);
  probe.policy = "tcp";
  probe.interval = o_.readinessInterval;
  if (o_.statusClient) {
    auto query = o_.statusClient(probe.descriptorPath, tokenPath, o_.requestTimeout);
    probe.status =
        StatusAsUser(std::move(query), static_cast<uid_t>(user.uid), static_cast<gid_t>(user.gid), tokenPath);
  }
  return probe;
}

// Keeps the order of the candidates, which is the order in which `Install` tries them. One bad
// plan rejects the whole list as `LocationInvalid`, which `isLocationError` does not include, so
// no fallback follows.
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
  // Collects one error per failed candidate, wrapped with its location, for the final message. If
  // their kinds were kept, `exitCodeFor` would find `LocationUnavailable` (23) before
  // `LocationCandidatesExhausted` (26).
  std::vector<Error> remembered;
  for (size_t i = 0; i < plans.size(); ++i) {
    const il::Plan& plan = plans[i];
    const bool more = i + 1 < plans.size();
    WriteLocationEvent("service_install_location_selected", "checking", "", plan);
    if (auto probed = ProbeInstallRoot(plan.InstallRoot); !probed) {
      const Error& e = probed.error();
      remembered.push_back(e.wrap(plan.SelectedLocation));
      WriteLocationEvent("service_install_location_probe_failed", "checking", errorClass(e), plan);
      // A requested fixed location has no alternative, and an error that is not about the location
      // would not be cured by another one, so both end the loop.
      if (plan.RequestedMode != il::ModeAuto || !isLocationError(e)) return fail(e);
      if (more) WriteLocationEvent("service_install_location_fallback", "checking", errorClass(e), plan);
      continue;
    }
    auto installed = InstallWithPlan(ctx, user, plan);
    if (installed) return {};
    const Error& r = installed.error();
    // Rollback removes only folders that `deploy` noted as missing; this also covers a root that
    // already existed and is left empty.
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
  // The spec is validated before a transaction exists, so bad user data fails before the source is
  // even read.
  systemdunit::Spec spec{user.uid, user.home, o_.configHome};
  TRY(spec.Validate());
  return InstallTransaction(*this, o_, ctx, user, plan, makeProbe(user, spec.CredentialPath())).run();
}

}  // namespace nbr::linuxhelper
