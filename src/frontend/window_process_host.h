#pragma once

// The main-window manager's view of the window process: windows live in a child program
// (GTK + WebKit) reached over a private socket. The child is started with the first window (the
// program's first child may be started earlier and adopted) and ended when its last window goes
// (unless it must stay for an automation session), so the resident program holds no part of the
// web engine while the window is released. The page's calls of the resident's methods arrive
// over the same socket and run on the resident's workers.

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/unique_fd.h"
#include "frontend/window_host.h"
#include "shell/channel.h"
#include "shell/dialogs.h"
#include "shell/resident_application.h"

namespace nbr::frontend {

// Channel records between the resident program and the window process (not page methods).
namespace window_channel {
inline constexpr const char* kCreate = "window.create";  // [options]
inline constexpr const char* kShow = "window.show";      // [name]; likewise the next four
inline constexpr const char* kHide = "window.hide";
inline constexpr const char* kRestore = "window.restore";
inline constexpr const char* kMinimise = "window.minimise";
inline constexpr const char* kFocus = "window.focus";
inline constexpr const char* kClose = "window.close";
inline constexpr const char* kSaveDialog = "window.saveDialog";         // [options] -> path ("" cancelled)
inline constexpr const char* kClosingEvent = "nbr-window:closing";      // data: name
inline constexpr const char* kDestroyedEvent = "nbr-window:destroyed";  // data: name
inline constexpr const char* kChannelFdFlag = "--channel-fd=";

common::Json windowOptionsToJson(const shell::WindowOptions& options);
// Bounded and checked: the name and start path are what the page and its origin depend on.
common::Result<shell::WindowOptions> windowOptionsFrom(const common::Json& json);
}  // namespace window_channel

// A window process started before its host exists: the program starts it first thing, so the
// web engine loads while the rest of the program starts. Until a host adopts it, it has only
// started (it touches no website data before its first window), and dropping it kills it.
class StartedWindowProcess {
 public:
  static common::Result<StartedWindowProcess> start(const std::string& program, const std::vector<std::string>& args);

  StartedWindowProcess(StartedWindowProcess&& other) noexcept;
  StartedWindowProcess& operator=(StartedWindowProcess&& other) noexcept;
  StartedWindowProcess(const StartedWindowProcess&) = delete;
  StartedWindowProcess& operator=(const StartedWindowProcess&) = delete;
  ~StartedWindowProcess();

  pid_t pid() const { return pid_; }

 private:
  friend class WindowProcessHost;
  StartedWindowProcess(pid_t pid, common::UniqueFd channel) : pid_(pid), channel_(std::move(channel)) {}
  void end();

  pid_t pid_ = -1;
  common::UniqueFd channel_;
};

class WindowProcessHost : public WindowHost, public std::enable_shared_from_this<WindowProcessHost> {
 public:
  struct Options {
    std::string program;            // the window process's executable
    std::vector<std::string> args;  // after argv[0] and the channel flag
    // Keep the process while no window is open (an automation session lives in it).
    bool keepProcess = false;
  };
  WindowProcessHost(std::weak_ptr<shell::ResidentApplication> app, Options options);
  // The first window goes to this process, started with the same program and arguments, instead
  // of a new one.
  void adopt(StartedWindowProcess process);
  ~WindowProcessHost() override;

  std::shared_ptr<ManagedWindow> createWindow(const shell::WindowOptions& options) override;
  void emit(const std::string& name, const common::Json& data) override;
  // The same for a payload already written in the page's form.
  void emitText(const std::string& name, std::string_view payloadJson);
  // A window process is there to receive what emit sends.
  bool hasWindow();
  void runInBackground(std::function<void()> task) override;
  void runAfter(std::chrono::milliseconds delay, std::function<void()> task) override;

  // Runs when a window goes without being closed from here (its process ended).
  void setWindowLost(std::function<void(const std::string& name)> callback);
  // A native save dialog in the window process; waits for the user. Empty path when cancelled.
  common::Result<std::string> saveFileDialog(const shell::SaveDialogOptions& options);
  // The page's calls still running here.
  size_t callsInFlight();
  // The window process's id, 0 when there is none.
  pid_t windowProcess();
  // Ends the window process (waiting a bounded time for it to write its data out) and stops.
  // The owner calls it before dropping the host: the host's tasks run on a thread of its own,
  // which must not be the one to end it.
  void shutdown();

 private:
  class RemoteWindow;
  struct Process {
    uint64_t generation = 0;
    pid_t pid = -1;
    std::shared_ptr<shell::Channel> channel;
    bool ending = false;
  };
  struct WindowEntry {
    uint64_t generation = 0;
    std::function<void(shell::ClosingEvent&)> closingHook;
  };

  void post(std::function<void()> task);
  void sequencerLoop();
  // Sequencer thread only.
  std::shared_ptr<shell::Channel> ensureProcess();
  // The running process's channel; none while it ends or when there is none.
  std::shared_ptr<shell::Channel> liveChannel();
  void endProcess(uint64_t generation, bool expected);
  void sendToWindow(const std::string& method, const std::string& name);

  // Channel reader thread.
  void callArrived(uint64_t generation, const std::shared_ptr<shell::Channel>& channel, shell::ChannelCall call);
  void cancelArrived(uint64_t generation, uint64_t id);
  void eventArrived(uint64_t generation, const shell::ChannelEvent& event);

  std::weak_ptr<shell::ResidentApplication> app_;
  Options options_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread sequencer_;
  std::shared_ptr<Process> process_;
  std::optional<StartedWindowProcess> started_;
  uint64_t generations_ = 0;
  std::map<std::string, WindowEntry> windows_;
  std::map<std::pair<uint64_t, uint64_t>, common::ContextPtr> calls_;
  std::function<void(const std::string&)> windowLost_;
};

}  // namespace nbr::frontend
