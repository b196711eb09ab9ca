/*
 * Decides at start-up whether the process ends at once or goes on to the normal program. The modes
 * are tried in order: helper, resume after an update, then recovery, and the first that applies
 * returns. An unset exit status means carry on.
 */
#include "frontend/update_modes.h"

#include <cstdlib>

namespace nbr::frontend {

void useTestUpdateServer(appupdate::Manager& manager) {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  auto& checker = *manager.checker();
  // An unset manifest variable keeps the existing URL; the two values below are assigned even when
  // empty.
  if (std::string url = env("NBR_E2E_UPDATE_MANIFEST"); !url.empty()) checker.ManifestURL = url;
  checker.Client.caFile = env("NBR_E2E_UPDATE_CA");
  checker.Client.pinnedAddress = env("NBR_E2E_UPDATE_ADDRESS");
}

UpdateStart runUpdateStartModes(const std::vector<std::string>& args, std::string_view version,
                                const UpdateStartSeams& seams) {
  UpdateStart out;
  auto log = [&](const std::string& line) {
    if (seams.log) seams.log(line);
  };
  appupdate::HelperParse helper = appupdate::ParseHelperOptions(args);
  if (helper.isHelper) {
    common::Status st =
        helper.error ? common::Status(common::fail(*helper.error)) : appupdate::runHelper(helper.options, nullptr);
    if (!st) {
      log("更新 helper 失败: " + st.error().text());
      out.exitStatus = 1;
    } else {
      out.exitStatus = 0;
    }
    return out;
  }
  out.resume = appupdate::ParseResume(args);
  // A successful check leaves the exit status unset, so the new version starts and carries the
  // resume data along; a mismatch ends it with 1.
  if (!out.resume.HealthMarker.empty()) {
    auto st = appupdate::ValidateCurrentExecutable(out.resume.ExpectedVersion, out.resume.ExpectedExecutableSHA256,
                                                   version, seams.executable);
    if (!st) {
      log("更新后的主程序校验失败: " + st.error().text());
      out.exitStatus = 1;
    }
    return out;
  }
  if (!seams.newManager) return out;
  auto manager = seams.newManager();
  if (!manager) return out;
  auto launched = (*manager)->LaunchRecovery();
  // A failed recovery launch is only logged and the program starts normally. Exit status 0 is set
  // only when a helper was really launched.
  if (!launched) {
    log("启动更新恢复 helper 失败: " + launched.error().text());
  } else if (*launched) {
    out.exitStatus = 0;
  }
  return out;
}

}  // namespace nbr::frontend
