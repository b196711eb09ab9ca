/*
 * Checks in memory how the state shown to the user is derived from a daemon's connection view, a
 * service manager snapshot and a running or failed handoff. The three helpers build the inputs,
 * and the tables feed each row to the merge, handoff or block function and compare the fields that
 * come back. The engine cases at the end use the same inputs to decide whether an action is
 * refused and with what text. SCOPED_TRACE names the row, so a failure inside a loop can be told
 * apart.
 */
#include "frontend/control/status_merge.h"

#include <gtest/gtest.h>

#include "frontend/control/engine_block.h"

namespace nbr::frontend {
namespace {

using serviceinstall::Snapshot;

// The default version equals the front-end version used by the tables, so passing "15.0.8" is what
// makes a daemon older. Compatible stays true even then, which keeps the version check and the
// compatibility check separate.
ConnectionView online(std::string version = "15.0.9") {
  ConnectionView v;
  v.ServiceState = "online";
  v.Connection = "online";
  v.Compatible = true;
  v.DaemonVersion = std::move(version);
  return v;
}

// DaemonVersion and Compatible are left at their defaults, as for a daemon that never answered.
ConnectionView offline(std::string serviceState, std::string errorCode) {
  ConnectionView v;
  v.ServiceState = std::move(serviceState);
  v.Connection = "offline";
  v.ErrorCode = std::move(errorCode);
  return v;
}

// Versions, location and CanUninstall are left unset; a test that depends on them sets them on the
// returned value. The fixed Manager text is what InstalledAndUpgradeFlags expects to find in the
// merged view.
Snapshot snapshot(std::string state, std::string message = "", std::string errorCode = "") {
  Snapshot s;
  s.State = std::move(state);
  s.Manager = "systemd / polkit";
  s.Message = std::move(message);
  s.ErrorCode = std::move(errorCode);
  return s;
}

// A restart, an uninstall, a repair or a pending approval in the snapshot overrides the view's
// state, while "installed_offline" only replaces "not_installed". So offline plus
// installed_offline stays "offline", but not_installed plus installed_offline becomes
// "installed_offline". Empty texts in the snapshot leave the view's own: the repair row without
// texts keeps "control_timeout".
TEST(StatusMergeTest, ServiceStateTable) {
  struct Case {
    const char* name;
    ConnectionView view;
    Snapshot snapshot;
    std::string wantState;
    std::string wantErrorCode;
    std::string wantMessage;
  };
  // Changed in place before the table copies it into a row. The message must name both versions,
  // 15.0.8 for the daemon and 15.0.9 for the front end.
  ConnectionView mismatch = online("15.0.8");
  markVersionMismatch(mismatch, "15.0.9");
  const Case cases[] = {
      {"daemon online", online(), snapshot("installed_offline"), "online", "", ""},
      {"online but the service restarts", online(), snapshot("restarting"), "restarting", "", ""},
      {"service uninstalling", offline("installed_offline", ""), snapshot("uninstalling"), "uninstalling", "", ""},
      {"mismatch survives an installed service", mismatch, snapshot("installed_offline"), "repair_required",
       "daemon_version_mismatch", "后端版本 15.0.8 与前端版本 15.0.9 不一致，需要完成服务交接"},
      {"repair from the service replaces the texts", online(),
       snapshot("repair_required", "单元文件损坏", "unit_invalid"), "repair_required", "unit_invalid", "单元文件损坏"},
      {"repair without texts keeps the view's", offline("offline", "control_timeout"), snapshot("repair_required"),
       "repair_required", "control_timeout", ""},
      {"credential failure without a service", offline("repair_required", "service_not_installed"),
       snapshot("not_installed"), "not_installed", "service_not_installed", ""},
      {"token present, service installed", offline("not_installed", "daemon_unreachable"),
       snapshot("installed_offline"), "installed_offline", "daemon_unreachable", ""},
      {"installed refines only not_installed", offline("offline", "daemon_unreachable"), snapshot("installed_offline"),
       "offline", "daemon_unreachable", ""},
      {"approval message", offline("offline", ""), snapshot("requires_approval", "等待批准"), "requires_approval", "",
       "等待批准"},
      {"no service manager", offline("offline", "daemon_unreachable"), Snapshot{}, "offline", "daemon_unreachable", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionView merged = mergeServiceStatusForPlatform("linux", c.view, c.snapshot);
    EXPECT_EQ(merged.ServiceState, c.wantState);
    EXPECT_EQ(merged.ErrorCode, c.wantErrorCode);
    EXPECT_EQ(merged.Message, c.wantMessage);
    // Compared with the row's input and not with a literal: merging the service state must not
    // change whether the daemon counts as reachable.
    EXPECT_EQ(merged.Connection, c.view.Connection);
  }
  // online() had set this flag to true, so a false value here can only come from
  // markVersionMismatch.
  EXPECT_FALSE(mismatch.Compatible);
}

// A service counts as installed by its version, by its state ("restarting" with no version) or, in
// the repair row, with CanUninstall set. The upgrade flag follows version order and not mere
// difference: 15.1 is newer than 15.0.9 and needs none. An unreadable installed version asks for
// an upgrade, an empty one does not.
TEST(StatusMergeTest, InstalledAndUpgradeFlags) {
  struct Case {
    std::string installed, available, state;
    bool canUninstall;
    bool wantInstalled, wantUpgrade;
  };
  const Case cases[] = {
      {"15.0.1", "15.0.9", "installed_offline", false, true, true},
      {"15.0.9", "15.0.9", "installed_offline", false, true, false},
      {"15.1", "15.0.9", "installed_offline", false, true, false},
      {"garbage", "15.0.9", "installed_offline", false, true, true},  // cannot compare: upgrade
      {"", "15.0.9", "not_installed", false, false, false},
      {"", "15.0.9", "restarting", false, true, false},
      {"", "", "repair_required", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed + " / " + c.state);
    Snapshot s = snapshot(c.state);
    s.InstalledVersion = c.installed;
    s.AvailableVersion = c.available;
    s.CanUninstall = c.canUninstall;
    s.InstalledLocation = "var-lib";
    ConnectionView merged = mergeServiceStatusForPlatform("linux", online(), s);
    EXPECT_EQ(merged.ServiceInstalled, c.wantInstalled);
    EXPECT_EQ(merged.ServiceNeedsUpgrade, c.wantUpgrade);
    EXPECT_EQ(merged.ServiceManager, "systemd / polkit");
    EXPECT_EQ(merged.ServiceInstalledLocation, "var-lib");
  }
}

// The number in the handoff status becomes the operation id, so 7 gives "handoff-7". An unknown
// phase falls back to the general checking text. A failed handoff leaves the state "online" and
// reports itself through the error code and messages, while an empty handoff must leave the view
// as it was.
TEST(StatusMergeTest, HandoffTable) {
  struct Case {
    const char* name;
    HandoffView handoff;
    std::string wantState, wantOperation, wantOperationID, wantOperationMessage, wantServiceMessage, wantErrorCode;
  };
  const Case cases[] = {
      {"none", {}, "online", "", "", "", "", ""},
      {"running in committing",
       {true, "", {7, "committing", true}},
       "upgrading",
       "backend_handoff",
       "handoff-7",
       "正在提交后台服务升级",
       "正在提交后台服务升级",
       ""},
      {"running in an unknown phase",
       {true, "", {8, "mystery", false}},
       "upgrading",
       "backend_handoff",
       "handoff-8",
       "正在检查并交接当前版本后端",
       "正在检查并交接当前版本后端",
       ""},
      {"failed",
       {false, "交接超时", {9, "waiting_for_service", false}},
       "online",
       "backend_handoff",
       "handoff-9",
       "交接超时",
       "交接超时",
       "backend_handoff_incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionView view = online();
    applyHandoff(view, c.handoff);
    EXPECT_EQ(view.ServiceState, c.wantState);
    EXPECT_EQ(view.ServiceOperation, c.wantOperation);
    EXPECT_EQ(view.ServiceOperationID, c.wantOperationID);
    EXPECT_EQ(view.ServiceOperationMessage, c.wantOperationMessage);
    EXPECT_EQ(view.ServiceMessage, c.wantServiceMessage);
    EXPECT_EQ(view.ErrorCode, c.wantErrorCode);
    // Uses the same expected value as ErrorCode, because both fields must carry the handoff's
    // code.
    EXPECT_EQ(view.ServiceErrorCode, c.wantErrorCode);
  }
}

// The empty trial is still an object with both keys, whereas the two lists are encoded as null and
// not as empty arrays.
TEST(StatusMergeTest, RepairRequiredViewHasEmptyTrialAndNullLists) {
  auto json = toJson(repairRequiredView());
  EXPECT_EQ(json["serviceState"], "repair_required");
  EXPECT_EQ(json["transport"], "none");
  EXPECT_EQ(json["engine"], "unknown");
  EXPECT_EQ(json["errorCode"], "platform_paths_unavailable");
  EXPECT_EQ(json["trial"], common::Json::parse(R"({"state":"","message":""})"));
  EXPECT_TRUE(json["components"].is_null());
  EXPECT_TRUE(json["transports"].is_null());
}

// The order of the checks matters. The "handoff first" row has three reasons to block at once, a
// running handoff, a broken service and an older daemon, and the handoff code must win. The last
// row has the same three reasons and still lets "stop" through.
TEST(EngineBlockTest, LinuxBlockTable) {
  struct Case {
    const char* name;
    std::string action;
    bool handoffRunning;
    Snapshot snapshot;
    ConnectionView view;
    std::string wantCode;
  };
  // The version stays 15.0.9, so only the cleared flag can cause the block in its row.
  ConnectionView incompatible = online();
  incompatible.Compatible = false;
  const Case cases[] = {
      {"clear start", "start", false, snapshot("installed_offline"), online(), ""},
      {"handoff first", "start", true, snapshot("repair_required"), online("15.0.8"), "backend_handoff_in_progress"},
      {"reload while upgrading", "reload", false, snapshot("upgrading"), online(), "service_action_in_progress"},
      {"repair", "start", false, snapshot("repair_required"), online(), "linux_service_repair_required"},
      {"older daemon", "start", false, snapshot("installed_offline"), online("15.0.8"), "daemon_version_mismatch"},
      {"incompatible", "reload", false, snapshot(""), incompatible, "daemon_incompatible"},
      {"offline daemon of another version", "start", false, snapshot(""), offline("offline", ""), ""},
      {"stop is never blocked", "stop", true, snapshot("repair_required"), online("15.0.8"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linuxEngineActionBlock("linux", c.action, "15.0.9", c.handoffRunning, c.snapshot, c.view).errorCode,
              c.wantCode);
  }
  // The empty snapshot state gives the service no reason to block, which leaves the version
  // difference to supply the message.
  EXPECT_EQ(linuxEngineActionBlock("linux", "start", "15.0.9", false, snapshot(""), online("15.0.8")).message,
            "当前 Linux 后端版本为 15.0.8，前端版本为 15.0.9；请先完成后端交接或使用与后端匹配的界面版本");
  // The service's own message comes first, joined by "；" to the fixed repair advice.
  EXPECT_EQ(linuxEngineActionBlock("linux", "start", "15.0.9", false, snapshot("repair_required", "单元损坏"), online())
                .message,
            "单元损坏；Linux 后台服务安装不完整，请先在“设置 > 系统 > 后台服务维护”中修复或重置服务安装");
}

// The component line and the error line each appear only when there is something to put in them.
// The detail is preferred for the error line; the general message is used only when component and
// detail are both empty, so the "dns" row ends after its component.
TEST(EngineBlockTest, PreflightFailureText) {
  struct Case {
    std::string component, detail, message, want;
  };
  const Case cases[] = {
      {"forwarder", "bind failed", "ignored", "检测到关键服务错误\n组件：forwarder\n错误：bind failed"},
      {"", "", "预检失败", "检测到关键服务错误\n错误：预检失败"},
      {"dns", "", "ignored", "检测到关键服务错误\n组件：dns"},
      {"", "", "", "检测到关键服务错误"},
  };
  for (const Case& c : cases) {
    backendclient::TrialResult t;
    t.failedComponent = c.component;
    t.detail = c.detail;
    t.message = c.message;
    EXPECT_EQ(formatPreflightFailure(t), c.want);
  }
}

}  // namespace
}  // namespace nbr::frontend
