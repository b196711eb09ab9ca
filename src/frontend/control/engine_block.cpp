/*
 * Decides whether a start or reload on Linux has to wait, and builds the text shown for a failed
 * start check. The conditions are tested in a fixed order and the first that applies supplies the
 * code and message, so a running handoff outranks a maintenance action, which outranks a damaged
 * installation and then a version mismatch. Both functions depend on their arguments alone and
 * change nothing.
 */
#include "frontend/control/engine_block.h"

#include <fmt/format.h>

#include "common/error_codes.h"
#include "common/service_states.h"

namespace nbr::frontend {

EngineBlock linuxEngineActionBlock(const std::string& platform, const std::string& action,
                                   const std::string& ownVersion, bool handoffRunning,
                                   const serviceinstall::Snapshot& s, const backendclient::ConnectionView& v) {
  if (platform != "linux" || (action != "start" && action != "reload")) return {};
  if (handoffRunning) {
    return {errc::BackendHandoffInProgress, "Linux 后台服务正在修复或交接，完成后再启动网络服务"};
  }
  if (serviceinstall::isActionState(s.State)) {
    return {errc::ServiceActionInProgress, "Linux 后台服务正在执行维护操作，完成后再启动网络服务"};
  }
  if (s.State == svcstate::RepairRequired) {
    std::string fixed = "Linux 后台服务安装不完整，请先在“设置 > 系统 > 后台服务维护”中修复或重置服务安装";
    return {errc::LinuxServiceRepairRequired, s.Message.empty() ? fixed : s.Message + "；" + fixed};
  }
  // Versions are compared only while online. A mismatch comes before the compatibility flag
  // because its message can name both versions.
  if (v.Connection == "online" && v.DaemonVersion != ownVersion) {
    return {errc::DaemonVersionMismatch,
            fmt::format("当前 Linux 后端版本为 {}，前端版本为 {}；请先完成后端交接或使用与后端匹配的界面版本",
                        v.DaemonVersion, ownVersion)};
  }
  if (v.Connection == "online" && !v.Compatible) {
    return {errc::DaemonIncompatible, "当前 Linux 后端与界面版本不兼容，请先完成后端交接"};
  }
  return {};
}

std::string formatPreflightFailure(const backendclient::TrialResult& t) {
  std::string text = "检测到关键服务错误";
  bool detailed = false;
  if (!t.failedComponent.empty()) {
    text += "\n组件：" + t.failedComponent;
    detailed = true;
  }
  if (!t.detail.empty()) {
    text += "\n错误：" + t.detail;
    detailed = true;
  }
  // The general message is a fallback: with a component or a detail present it is left out.
  if (!detailed && !t.message.empty()) text += "\n错误：" + t.message;
  return text;
}

}  // namespace nbr::frontend
