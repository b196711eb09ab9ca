/*
 * Builds the functions through which the control service reaches the desktop, either with real
 * dialogs or, for automation, with a fixed folder. Both ways of saving reduce the proposed name to
 * its last part and replace the target file atomically. The hooks hold weak pointers, so they do
 * not prolong the life of the application or the window host, and each one checks that its target
 * still exists when called.
 */
#include "frontend/shell_hooks.h"

#include "common/files.h"
#include "frontend/window_process_host.h"
#include "proxyenv/environment.h"
#include "shell/resident_application.h"

namespace nbr::frontend {
namespace {

// The daemon proposes the name; only its last part reaches the dialog or a folder.
std::string proposedBaseName(const std::string& name, const char* fallback) {
  // "a/b.zip" gives "b.zip"; "logs/" leaves nothing after the slash and gives the fallback, as do
  // "." and "..", which name folders.
  std::string base = name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
  if (base.empty() || base == "." || base == "..") return fallback;
  return base;
}

common::Result<std::string> saveWithDialog(const std::weak_ptr<WindowProcessHost>& weak, shell::FileFilter filter,
                                           const std::string& defaultName, const std::string& bytes, mode_t mode) {
  auto windows = weak.lock();
  if (!windows) return common::fail("the program is quitting");
  shell::SaveDialogOptions options;
  options.defaultName = proposedBaseName(defaultName, "export");
  options.filters.push_back(std::move(filter));
  options.acceptLabel = "保存";
  options.createFolders = true;
  std::string path = TRY(windows->saveFileDialog(options));
  // An empty path means the user cancelled: that is a success with nothing written, unlike a
  // dialog error, which TRY returns to the caller.
  if (path.empty()) return std::string();
  TRY(common::replaceFileAtomically(path, bytes, mode));
  return path;
}

}  // namespace

void useAutomationSaveFolder(ShellHooks& hooks, const std::string& folder) {
  // Returns a save hook bound to one file mode: certificates are readable by everyone, diagnostics
  // by their owner alone.
  auto saveInto = [folder](mode_t mode) {
    return [folder, mode](const std::string& name, const std::string& bytes) -> common::Result<std::string> {
      std::string path = common::joinPath(folder, proposedBaseName(name, "export"));
      TRY(common::replaceFileAtomically(path, bytes, mode));
      return path;
    };
  };
  hooks.saveCertificate = saveInto(0644);
  hooks.saveDiagnostics = saveInto(0600);
}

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
  hooks.emitText = [windows](const std::string& name, std::string payloadJson) {
    if (auto w = windows.lock()) w->emitText(name, payloadJson);
  };
  hooks.pageOpen = [windows] {
    auto w = windows.lock();
    return w && w->hasWindow();
  };
  hooks.quit = [app] {
    if (auto a = app.lock()) a->quit();
  };
  hooks.fail = [app](const common::Error& error) {
    if (auto a = app.lock()) a->failRun(error);
  };
  hooks.openURL = [app](const std::string& url) -> common::Status {
    auto a = app.lock();
    // Opening a link reports that the program is going away, whereas emit, quit and fail silently
    // do nothing then.
    if (!a) return common::fail("the program is quitting");
    // The browser gets the proxy variables as the preference stands now.
    return a->openURL(url, proxyenv::childEnvironment());
  };
  return hooks;
}

}  // namespace nbr::frontend
