#pragma once

// Turns a failed installer run into the result the page shows.

#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "serviceinstall/manager/actions.h"

namespace nbr::linuxadapter {

inline constexpr std::string_view SudoMessage = "图形 polkit 授权不可用；可复制固定 sudo 命令在终端完成操作";
inline constexpr std::string_view NoTerminalMessage = "图形 polkit 授权不可用，且当前资源位置不支持终端降级";
inline constexpr std::string_view UntrustedMessage = "服务资源可被其他用户修改，已拒绝交给 root 运行";

// The text after the first ": " of `err`, trimmed (the installer's output for the runner's
// errors); empty when there is none.
std::string FailureDetail(const common::Error& err);

// `action` is "install", "uninstall" or "restart"; `terminalFallback` tells whether a refused
// authorisation can point the user at the terminal command. A source another user could change
// (privilegedstage::UntrustedSource) is "service_resource_untrusted", whatever the action.
serviceinstall::ActionResult MapInstallerFailure(const common::ContextPtr& ctx, std::string_view action,
                                                 const common::Error& err, bool terminalFallback);

}  // namespace nbr::linuxadapter
