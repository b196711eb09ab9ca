#pragma once

// The functions the program hands to the control service so it can reach the desktop: save
// dialogs that write the chosen file, events to the page, quitting and opening links.

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace nbr::shell {
class ResidentApplication;
}

namespace nbr::frontend {

class WindowProcessHost;

struct ShellHooks {
  // (default file name, bytes) -> chosen path; an empty path and no error when cancelled.
  std::function<common::Result<std::string>(const std::string&, const std::string&)> saveCertificate;
  std::function<common::Result<std::string>(const std::string&, const std::string&)> saveDiagnostics;
  std::function<void(const std::string&, const common::Json&)> emit;
  // The same for a payload already written as text (common::toJsonText); without it such events
  // go through `emit`.
  std::function<void(const std::string&, std::string)> emitText;
  // Whether `emit` reaches a page now (a window process is there); absent means it does.
  std::function<bool()> pageOpen;
  std::function<void()> quit;
  // Quits with the error as the run's outcome (the program exits with status 1).
  std::function<void(const common::Error&)> fail;
  std::function<common::Status(const std::string&)> openURL;
};

// Tests only (the program's automation mode): the save hooks write into `folder` under the
// proposed base name, without a dialog.
void useAutomationSaveFolder(ShellHooks& hooks, const std::string& folder);

// The dialogs show in the window process; the file is written here.
ShellHooks makeShellHooks(std::weak_ptr<shell::ResidentApplication> app, std::weak_ptr<WindowProcessHost> windows);

}  // namespace nbr::frontend
