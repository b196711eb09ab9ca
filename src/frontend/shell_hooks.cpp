#include "frontend/shell_hooks.h"

#include "common/files.h"
#include "frontend/window_process_host.h"
#include "shell/resident_application.h"

namespace nbr::frontend {
namespace {

common::Result<std::string> saveWithDialog(const std::weak_ptr<WindowProcessHost>& weak, shell::FileFilter filter,
                                           const std::string& defaultName, const std::string& bytes, mode_t mode) {
  auto windows = weak.lock();
  if (!windows) return common::fail("the program is quitting");
  shell::SaveDialogOptions options;
  options.defaultName = defaultName;
  options.filters.push_back(std::move(filter));
  options.acceptLabel = "保存";
  options.createFolders = true;
  std::string path = TRY(windows->saveFileDialog(options));
  if (path.empty()) return std::string();
  TRY(common::replaceFileAtomically(path, bytes, mode));
  return path;
}

}  // namespace

ShellHooks makeShellHooks(std::weak_ptr<shell::ResidentApplication> app, std::weak_ptr<WindowProcessHost> windows) {
  ShellHooks hooks;
  hooks.saveCertificate = [windows](const std::string& name, const std::string& bytes) {
    return saveWithDialog(windows, {"根证书", "*.crt;*.pem"}, name, bytes, 0644);
  };
  hooks.saveDiagnostics = [windows](const std::string& name, const std::string& bytes) {
    return saveWithDialog(windows, {"日志压缩包", "*.zip"}, name, bytes, 0600);
  };
  hooks.emit = [windows](const std::string& name, const common::Json& data) {
    if (auto w = windows.lock()) w->emit(name, data);
  };
  hooks.quit = [app] {
    if (auto a = app.lock()) a->quit();
  };
  hooks.openURL = [app](const std::string& url) -> common::Status {
    auto a = app.lock();
    if (!a) return common::fail("the program is quitting");
    return a->openURL(url);
  };
  return hooks;
}

}  // namespace nbr::frontend
