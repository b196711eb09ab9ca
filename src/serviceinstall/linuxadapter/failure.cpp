/*
 * Maps a failed installer run to a service state, an error code and a message. MapInstallerFailure
 * asks in a fixed order: the context, then an untrusted source, then the exit code, and the first
 * match decides. FailureDetail supplies the installer's own words for the cases that have no
 * precise message.
 */
#include "serviceinstall/linuxadapter/failure.h"

#include <string>

#include "common/error_codes.h"
#include "common/service_states.h"
#include "privilegedstage/safe_source.h"
#include "serviceinstall/linuxadapter/runner.h"

namespace nbr::linuxadapter {

using serviceinstall::ActionResult;

std::string FailureDetail(const common::Error& err) {
  const std::string& text = err.text();
  // Only the first separator counts: "exit status 1: copy: disk full" gives "copy: disk full".
  size_t sep = text.find(": ");
  if (sep == std::string::npos) return {};
  std::string_view rest = std::string_view(text).substr(sep + 2);
  constexpr std::string_view ws = " \t\n\r\v\f";
  size_t first = rest.find_first_not_of(ws);
  // Nothing but white space follows; going on would call substr with npos, which throws.
  if (first == std::string_view::npos) return {};
  return std::string(rest.substr(first, rest.find_last_not_of(ws) - first + 1));
}

ActionResult MapInstallerFailure(const common::ContextPtr& ctx, std::string_view action, const common::Error& err,
                                 bool terminalFallback) {
  std::string a(action);
  // Any action other than install and uninstall is worded as a restart, while the codes below
  // carry the action's own text.
  std::string verb = action == "install" ? "安装" : action == "uninstall" ? "卸载" : "重启";
  // The state assumed when the failure changed nothing: no service after an install, an offline
  // one after an uninstall or restart. It is derived from the action alone, not queried.
  std::string own = action == "install" ? svcstate::NotInstalled : svcstate::InstalledOffline;
  auto result = [](std::string state, std::string code, std::string message) {
    return ActionResult{false, std::move(state), false, std::move(code), std::move(message)};
  };

  // Checked before the error, so a run ended by its deadline or by cancellation is reported as
  // that, whatever error came with it.
  if (auto why = ctx->err()) {
    if (why->kind() == common::ErrorKind::DeadlineExceeded)
      return result(own, "service_" + a + "_timeout", "服务" + verb + "授权等待超时");
    return result(own, "service_" + a + "_cancelled", "服务" + verb + "请求已取消");
  }
  if (err.find<privilegedstage::UntrustedSource>())
    return result(own, errc::ServiceResourceUntrusted, std::string(UntrustedMessage) + "：" + err.text());
  const ExitCode* exit = err.find<ExitCode>();
  // An error without an ExitCode, such as the runner's for death by a signal, becomes -1 and falls
  // to the default.
  switch (exit ? exit->value : -1) {
    case 20:
      return result(own, "service_" + a + "_readiness_failed",
                    action == "restart" ? "systemd 已执行重启，但新后端未通过版本握手"
                                        : "新控制服务未通过版本握手；安装帮助程序已恢复操作前状态");
    // An incomplete rollback leaves neither the old nor the new state certain, so this case and 28
    // report RepairRequired instead of `own`.
    case 21:
      return result(svcstate::RepairRequired, "service_" + a + "_rollback_failed",
                    "新控制服务未通过启动检查，且安装帮助程序无法完整回退");
    case 22:
      return result(own, errc::ServiceInstallLocationInvalid, "后台服务安装位置选项无效");
    case 23:
      return result(own, errc::ServiceInstallLocationUnavailable, "所选后台服务安装位置不可用");
    case 24:
      return result(own, errc::ServiceInstallLocationContextFailed, "所选安装位置的 SELinux 上下文无法恢复");
    case 25:
      return result(own, errc::ServiceInstallLocationExecFailed, "systemd 无法执行所选位置的后台服务");
    case 26:
      return result(own, errc::ServiceInstallLocationFallbackExhausted, "自动选择的两个后台服务安装位置均不可用");
    // Not `own`: for an install that would say NotInstalled, although the original service has
    // been put back.
    case 27:
      return result(svcstate::InstalledOffline, errc::ServiceInstallLocationMigrationFailed,
                    "后台服务迁移未完成，已恢复原安装位置和服务");
    case 28:
      return result(svcstate::RepairRequired, errc::ServiceInstallLocationRollbackFailed,
                    "后台服务迁移失败，且原安装状态未能完整恢复");
    case 126:  // pkexec: the user dismissed the dialog
      return result(own, "service_" + a + "_cancelled", "服务" + verb + "未完成；用户已取消权限请求");
    case 127: {  // pkexec: not authorised, no agent, or the program could not be started
      // pkexec's own words tell these apart.
      std::string message(terminalFallback ? SudoMessage : NoTerminalMessage);
      // With "exit status 127" and no output there is no separator, so the message stands without
      // a detail.
      if (std::string detail = FailureDetail(err); !detail.empty()) message += "：" + detail;
      return result(own, errc::ServiceAuthorizationUnavailable, std::move(message));
    }
    default:
      break;
  }
  std::string message = "服务" + verb + "未完成；安装助手执行失败";
  if (std::string detail = FailureDetail(err); !detail.empty()) message += "：" + detail;
  return result(own, "service_" + a + "_failed", std::move(message));
}

}  // namespace nbr::linuxadapter
