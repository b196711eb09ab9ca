/*
 * Picks the system programs the installer relies on, starts systemctl, and shortens tool output
 * for messages. The helpers share no state: the path check and the text trimming are plain
 * functions, while the systemctl runner is a closure that starts one process per call and folds
 * any failure into a Status.
 */
#include "serviceinstall/linuxhelper/system_tools.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include "common/process.h"

namespace nbr::linuxhelper {

std::string FindTrustedCommand(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    struct stat st {};
    // With lstat a symlink is judged as itself and fails the regular-file test, whatever it points
    // to.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_uid != 0) continue;
    return path;
  }
  return {};
}

std::string BoundedCommandDetail(std::string_view output, const common::Error* err) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = output.find_first_not_of(ws);
  std::string detail;
  if (b != std::string_view::npos) detail = std::string(output.substr(b, output.find_last_not_of(ws) - b + 1));
  if (detail.empty() && err) detail = err->text();
  // Count characters, not bytes: a UTF-8 continuation byte does not start one.
  size_t chars = 0;
  for (size_t i = 0; i < detail.size(); ++i) {
    // For 700 two-byte characters the 601st starts at byte 1200, so the cut keeps bytes 0 to 1199,
    // which is 600 whole characters.
    if ((static_cast<unsigned char>(detail[i]) & 0xC0) == 0x80) continue;
    if (++chars > 600) {
      detail.resize(i);
      detail += "...";
      break;
    }
  }
  return detail;
}

SystemctlRunner DefaultSystemctl() {
  return [](const common::ContextPtr& ctx, const std::vector<std::string>& args) -> common::Status {
    common::ProcessSpec spec;
    spec.argv.push_back("systemctl");
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = common::systemToolEnvironment();
    auto st = common::runChecked(ctx, spec);
    if (!st) return common::fail(st.error().wrap(fmt::format("systemctl {}", fmt::join(args, " "))));
    return {};
  };
}

}  // namespace nbr::linuxhelper
