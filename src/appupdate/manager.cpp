/*
 * Joins the update check, the package download and the leftovers of earlier updates into one
 * object. Download() asks the checker for a release, fetches it and remembers the saved path,
 * which OpenDownloadedLocation() later uses to show the folder; a shared mutex guards that path.
 * The updates folder under the data directory holds the journal and the result file. A journal
 * there marks an unfinished update: cleaning then leaves the folder alone, and LaunchRecovery()
 * reports a failure.
 */
#include "appupdate/manager.h"

#include <fmt/format.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "appupdate/text.h"
#include "common/files.h"
#include "common/process.h"
#include "proxyenv/environment.h"
#include "userconfigdir/user_config_dir.h"

namespace nbr::appupdate {
namespace {

namespace fs = std::filesystem;
using common::Error;
using common::fail;
using common::Result;

// Needs the prefix, the "-helper-" part and the ending together; the ending matches in any case,
// so ".EXE" counts too.
bool isHelperCopy(const std::string& name) {
  if (!name.starts_with("Nimbarra-") || name.find("-helper-") == std::string::npos || name.size() < 4) return false;
  return strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0;
}

}  // namespace

void cleanUpdatesDir(const std::string& updatesDir) {
  struct stat st {};
  // Goes on only when the journal is surely absent. Any other lstat error also stops the cleaning,
  // and a dangling link counts as a journal because lstat does not follow it.
  if (::lstat(common::joinPath(updatesDir, "update-journal.json").c_str(), &st) == 0 || errno != ENOENT) return;
  std::error_code ec;
  fs::directory_iterator it(updatesDir, ec);
  if (ec) return;
  // Best effort: the folder is root-owned on most machines, and a failed removal changes nothing.
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    // is_directory follows links, so the second test keeps a link to a folder from being treated
    // as a staging folder.
    bool dir = entry.is_directory(ec) && !entry.is_symlink(ec);
    if (!dir && isHelperCopy(name)) {
      fs::remove(entry.path(), ec);
    } else if (dir && name.starts_with("staging-")) {
      fs::directory_iterator inner(entry.path(), ec);
      // An iterator equal to the end means the folder is empty; a staging folder with content
      // stays.
      if (!ec && inner == fs::directory_iterator()) fs::remove(entry.path(), ec);
    }
  }
}

Manager::Manager(std::shared_ptr<Checker> checker, std::string executable, std::string dataDir, std::string downloadDir)
    : checker_(std::move(checker)),
      executable_(std::move(executable)),
      dataDir_(std::move(dataDir)),
      downloadDir_(std::move(downloadDir)) {}

std::string Manager::updatesDir() const { return common::joinPath(dataDir_, "updates"); }

std::string Manager::ResultPath() const { return common::joinPath(updatesDir(), "update-result.json"); }

DownloadOutcome Manager::Download(const common::ContextPtr& ctx, const ProgressFn& progress) {
  DownloadOutcome out;
  if (!checker_ || (checker_->Platform != "linux" && checker_->Platform != "darwin")) {
    out.path = fail("当前平台不支持手动更新包下载");
    return out;
  }
  CheckResult check = checker_->Check(ctx);
  // Stored before the tests below, so the caller has the check's status even when no download
  // follows.
  out.status = check.status;
  if (!check.status.success) {
    out.path = fail(check.status.message);
    return out;
  }
  if (!check.status.available) {
    out.path = fail("当前已是最新版本");
    return out;
  }
  if (check.package.URL.empty() || check.package.SHA256.empty() || check.package.Size <= 0) {
    out.path = fail("当前平台安装包不满足下载校验要求");
    return out;
  }
  Release r{check.package.URL, check.package.SHA256, check.package.Size};
  out.path = appupdate::Download(ctx, checker_->Client, r, downloadDir_, MaxPackageSize, progress, tuning);
  if (out.path) {
    // Locked only for the assignment, after the transfer, so a long download does not block
    // OpenDownloadedLocation().
    std::unique_lock lock(downloadMu_);
    lastDownloadedPath_ = *out.path;
  }
  return out;
}

OpenOutcome Manager::OpenDownloadedLocation() {
  std::string path;
  {
    std::shared_lock lock(downloadMu_);
    path = lastDownloadedPath_;
  }
  if (path.empty()) return {"", fail("本次运行尚未下载更新包")};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return {path, fail(Error::fromErrno(errno, "stat " + path).wrap("已下载的更新包不可用"))};
  }
  if (!S_ISREG(st.st_mode)) return {path, fail("已下载的更新包不是普通文件")};
  common::ProcessSpec spec{{opener, common::parentDir(path)}, proxyenv::childEnvironment()};
  // The file manager may keep running; it is reaped in the background after the short wait.
  auto done = std::make_shared<std::promise<Result<common::ProcessResult>>>();
  auto outcome = done->get_future();
  // The thread owns copies of the spec and the shared promise, so both outlive this call. A future
  // from std::async would instead wait in its destructor until the file manager exits.
  std::thread([spec, done] { done->set_value(common::runProcess(common::Context::background(), spec)); }).detach();
  // An opener still running after openerWait counts as success; only one that ends sooner has its
  // exit status examined.
  if (outcome.wait_for(openerWait) != std::future_status::ready) return {path, {}};
  auto r = outcome.get();
  if (!r) return {path, fail(r.error().wrap("启动文件管理器"))};
  if (r->exitStatus == 0) return {path, {}};
  std::string why =
      r->exitStatus >= 0 ? fmt::format("exit status {}", r->exitStatus) : "signal: " + std::to_string(r->signal);
  std::string output(trimSpace(r->output));
  return {path, fail(output.empty() ? "打开文件管理器: " + why : "打开文件管理器: " + why + ": " + output)};
}

// Returns false when there is no journal and an error otherwise, never true. The journal is left
// in place, and the failure also goes to the result file for ConsumeResult().
Result<bool> Manager::LaunchRecovery() {
  std::string journal = common::joinPath(updatesDir(), "update-journal.json");
  struct stat st {};
  if (::stat(journal.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    Error e = Error::fromErrno(errno, "stat " + journal);
    (void)WriteResult(ResultPath(), "failed", "更新恢复未执行，请保留 updates 与备份目录：" + e.text());
    return fail(e);
  }
  Error e = Error::make(std::string(NoAutomaticInstall));
  (void)WriteResult(ResultPath(), "failed", "更新恢复未执行，请保留 updates 与备份目录：" + e.text());
  return fail(e);
}

Result<std::optional<UpdateResult>> Manager::ConsumeResult() { return consumeResultAt(ResultPath()); }

Result<std::shared_ptr<Manager>> NewManager(std::string_view currentVersion) {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::fromErrno(ec.value(), "/proc/self/exe").wrap("定位当前程序"));
  std::string dataDir = TRY(userconfigdir::DefaultPath());
  const char* home = std::getenv("HOME");
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  std::string homeDir = home && *home ? home : "/";
  // Only an absolute XDG_CONFIG_HOME is used: with HOME "/home/u", a value of "conf" gives
  // "/home/u/.config".
  std::string config = configHome && *configHome == '/' ? configHome : common::joinPath(homeDir, ".config");
  auto m = std::make_shared<Manager>(NewChecker(currentVersion), fs::absolute(self).string(), dataDir,
                                     userDownloadDir(homeDir, config));
  cleanUpdatesDir(m->updatesDir());
  return m;
}

}  // namespace nbr::appupdate
