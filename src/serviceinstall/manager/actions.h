#pragma once

// The results of the service manager's actions and the options an install takes, as the control
// service passes them to the page.

#include <cstdint>
#include <string>

#include "common/record.h"

namespace nbr::serviceinstall {

using common::fieldList;
using common::jsonField;
using common::Omit;

struct InstallOptions {
  std::string LinuxLocationMode;  // "auto", "usr-local" or "var-lib"; empty means "auto"

  static constexpr auto jsonFields() {
    return fieldList(jsonField("linuxLocationMode", &InstallOptions::LinuxLocationMode, Omit::Empty));
  }
};
NBR_JSON_RECORD_DECLARE(InstallOptions)

struct ActionResult {
  bool Success = false;
  std::string State;  // one of common/service_states.h
  bool RequiresApproval = false;
  std::string ErrorCode;
  std::string Message;

  static constexpr auto jsonFields() {
    using R = ActionResult;
    return fieldList(jsonField("success", &R::Success), jsonField("state", &R::State),
                     jsonField("requiresApproval", &R::RequiresApproval),
                     jsonField("errorCode", &R::ErrorCode, Omit::Empty), jsonField("message", &R::Message));
  }
};
NBR_JSON_RECORD_DECLARE(ActionResult)

struct TerminalCommandResult {
  bool Success = false;
  std::string Command;
  std::string ErrorCode;
  std::string Message;

  static constexpr auto jsonFields() {
    using R = TerminalCommandResult;
    return fieldList(jsonField("success", &R::Success), jsonField("command", &R::Command, Omit::Empty),
                     jsonField("errorCode", &R::ErrorCode, Omit::Empty), jsonField("message", &R::Message));
  }
};
NBR_JSON_RECORD_DECLARE(TerminalCommandResult)

struct StartupDelayResult {
  bool Success = false;
  std::string ErrorCode;
  std::string Message;
  int64_t DelaySeconds = 0;  // the requested delay, echoed back on failure

  static constexpr auto jsonFields() {
    using R = StartupDelayResult;
    return fieldList(jsonField("success", &R::Success), jsonField("errorCode", &R::ErrorCode, Omit::Empty),
                     jsonField("message", &R::Message), jsonField("delaySeconds", &R::DelaySeconds));
  }
};
NBR_JSON_RECORD_DECLARE(StartupDelayResult)

}  // namespace nbr::serviceinstall
