/*
 * Turns an installer failure into a fixed text, an exit code and a short class name by searching a
 * tree of joined errors for known kinds. One table holds the text and exit code of each kind;
 * building an error reads its text from there, and judging one walks the tree through `hasKind`.
 * An error can carry several kinds at once, so the order of the checks decides which one wins, and
 * `exitCodeFor` and `errorClass` use different orders.
 */
#include "serviceinstall/linuxhelper/errors.h"

#include <array>

namespace nbr::linuxhelper {

using common::Error;

namespace {

struct KindRow {
  InstallErrorKind kind;
  std::string_view text;
  int exitCode;
};

// Table order is the order in which a failure is matched to an exit code.
constexpr std::array<KindRow, 9> kindTable = {{
    {InstallErrorKind::RollbackFailed, "控制服务安装回退失败", 21},
    {InstallErrorKind::ReadinessFailed, "新控制服务未通过版本握手", 20},
    {InstallErrorKind::LocationInvalid, "Linux 后台服务安装位置无效", 22},
    {InstallErrorKind::LocationUnavailable, "Linux 后台服务安装位置不可用", 23},
    {InstallErrorKind::LocationContextFailed, "Linux 后台服务安装位置 SELinux 上下文处理失败", 24},
    {InstallErrorKind::LocationExecFailed, "systemd 无法执行候选后台服务", 25},
    {InstallErrorKind::LocationCandidatesExhausted, "Linux 后台服务安装位置候选均不可用", 26},
    {InstallErrorKind::MigrationFailed, "Linux 后台服务安装位置迁移失败", 27},
    {InstallErrorKind::MigrationRollbackFailed, "Linux 后台服务安装位置迁移回滚失败", 28},
}};

const KindRow& row(InstallErrorKind kind) {
  for (const KindRow& r : kindTable) {
    if (r.kind == kind) return r;
  }
  // A kind without a row falls back to the first row and so reports the text and exit code (21) of
  // `RollbackFailed`.
  return kindTable[0];
}

}  // namespace

std::string_view kindText(InstallErrorKind kind) { return row(kind).text; }
int kindExitCode(InstallErrorKind kind) { return row(kind).exitCode; }

Error kindError(InstallErrorKind kind) { return Error::withPayload(std::string(kindText(kind)), kind); }

Error withKind(InstallErrorKind kind, const Error& detail) {
  std::string text = std::string(kindText(kind)) + ": " + detail.text();
  // The join keeps both errors as causes for `hasKind`; only the visible text is replaced.
  return Error::join({kindError(kind), detail}).replaceText(std::move(text));
}

Error withKind(InstallErrorKind kind, std::string detail) { return withKind(kind, Error::make(std::move(detail))); }

bool hasKind(const Error& err, InstallErrorKind kind) {
  // Only an error without causes is asked for its payload; a joined one is judged by its causes
  // alone.
  if (err.causes().empty()) {
    const InstallErrorKind* k = err.find<InstallErrorKind>();
    return k && *k == kind;
  }
  for (const Error& c : err.causes()) {
    if (hasKind(c, kind)) return true;
  }
  return false;
}

bool isLocationError(const Error& err) {
  return hasKind(err, InstallErrorKind::LocationUnavailable) || hasKind(err, InstallErrorKind::LocationContextFailed) ||
         hasKind(err, InstallErrorKind::LocationExecFailed);
}

int exitCodeFor(const Error& err) {
  // An error holding both `ReadinessFailed` (20) and `RollbackFailed` (21) gives 21, because the
  // rollback row comes first.
  for (const KindRow& r : kindTable) {
    if (hasKind(err, r.kind)) return r.exitCode;
  }
  return ExitFailure;
}

std::string errorClass(const Error& err) {
  // Location kinds are tested first, so `LocationExecFailed` together with `RollbackFailed` is
  // "exec_failed", although its exit code is 21.
  if (hasKind(err, InstallErrorKind::LocationUnavailable)) return "unavailable";
  if (hasKind(err, InstallErrorKind::LocationContextFailed)) return "context_failed";
  if (hasKind(err, InstallErrorKind::LocationExecFailed)) return "exec_failed";
  if (hasKind(err, InstallErrorKind::MigrationRollbackFailed) || hasKind(err, InstallErrorKind::RollbackFailed))
    return "rollback_failed";
  if (hasKind(err, InstallErrorKind::MigrationFailed)) return "migration_failed";
  return "other";
}

}  // namespace nbr::linuxhelper
