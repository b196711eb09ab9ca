/*
 * Turns the daemon's status into the tray's single service item and carries out the action behind
 * it. The status is first mapped by engine state, then the item is disabled unless connection,
 * version and lifecycle permit a click. An action is started once and then polled until it leaves
 * the running state, the time limit nears or the context ends.
 */
#include "frontend/tray/tray_service.h"

#include <chrono>

namespace nbr::frontend {

namespace bc = backendclient;

TrayServiceState trayStateFor(const bc::ConnectionView& view, bool blocked, std::string_view version) {
  TrayServiceState s;
  const std::string& e = view.Engine;
  // A failed engine offers stop, like a running one.
  if (e == "running" || e == "failed") {
    s = {"停止服务", "stop", true};
  } else if (e == "stopped") {
    s = {"启动服务", "start", true};
  } else if (e == "starting") {
    s = {"正在启动服务…", "start", false};
  } else if (e == "stopping") {
    s = {"正在停止服务…", "stop", false};
  } else if (e == "reloading") {
    s = {"正在重载服务…", "stop", false};
  } else {
    s = {"启动服务", "start", false};
  }
  bool compatible = view.Compatible && view.DaemonVersion == version;
  // This can only take permission away: a running engine whose daemon version differs keeps the
  // stop label but is greyed out.
  s.enabled = s.enabled && view.Connection == "online" && compatible && !blocked;
  return s;
}

TrayServiceState trayServiceStatus(ControlService& service, EngineNotifier* notifier, const common::ContextPtr& ctx) {
  if (service.initErr()) return {};
  bc::ConnectionView view = service.client().GetStatus(ctx, "auto");
  if (notifier) notifier->notifyDNSDriverWarning(view);
  const LifecycleGate& gate = service.lifecycleGate();
  bool blocked = service.handoff().running() || gate.closing() || gate.actionRunning();
  return trayStateFor(view, blocked, ControlService::kVersion);
}

common::Status runTrayServiceAction(ControlService& service, const common::ContextPtr& ctx, const std::string& action,
                                    TrayFollowTimings timings) {
  if (action != "start" && action != "stop") return common::fail("托盘服务动作无效");
  if (auto err = ctx->err()) return common::fail(*err);
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // The clock value in the last argument gives separate clicks different identifiers.
  bc::OperationResult r =
      service.RunEngineAction("auto", action, "tray-" + action + "-" + std::to_string(nanos.count()));
  auto end = std::chrono::steady_clock::now() + timings.limit;
  while (r.ok && r.operation.state == "running") {
    // Gives up before a wait that would pass the limit: with 130 s and 250 ms, no new wait begins
    // after 129.75 s. Time spent inside a status call is not cut short.
    if (std::chrono::steady_clock::now() + timings.poll > end) return common::fail(common::Error::deadlineExceeded());
    if (ctx->waitFor(timings.poll)) return common::fail(*ctx->err());
    std::string id = r.operation.id.empty() ? r.operationId : r.operation.id;
    r = service.GetEngineOperation("auto", id);
  }
  if (r.ok && r.operation.state == "succeeded") return {};
  // The first non-empty text wins, from the operation's detail to its general message.
  for (const std::string* text : {&r.operation.detail, &r.message, &r.operation.message})
    if (!text->empty()) return common::fail(*text);
  return common::fail("服务操作未能完成，请查看日志");
}

}  // namespace nbr::frontend
