/*
 * Implements the command line tool: runNbrctl picks a command, and one function per command calls
 * the backend client, the service manager or the update checker and prints JSON. Update arguments
 * go to their own parser; the others pass through parse into an Invocation. Commands return an
 * exit status of 0 or 1, while a failed Result carries usage and setup errors to the caller.
 * Service commands are dispatched before the client configuration is loaded, so they do not depend
 * on it.
 */
#include "tools/nbrctl/nbrctl.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include "appupdate/manager.h"
#include "backendclient/api_error.h"
#include "backendclient/client.h"
#include "common/version.h"
#include "serviceinstall/manager/default_manager.h"

namespace nbr::nbrctl {

namespace {

constexpr const char* kUsage =
    "usage: nbrctl [--policy auto|ipc|tcp] COMMAND\n"
    "  status                      the control connection's status view\n"
    "  config                      the daemon's settings document\n"
    "  engine start|stop|reload    runs an engine action and waits for its outcome\n"
    "  logs [--follow]             the log (with --follow: live, one JSON event per line)\n"
    "  connections [--follow]      the connection table (with --follow: live updates)\n"
    "  service status              the background service's installation\n"
    "  service install [--location auto|usr-local|var-lib]\n"
    "                              installs, upgrades or repairs it (asks polkit)\n"
    "  service uninstall|restart   removes or restarts it (asks polkit)\n"
    "  service terminal-command install|uninstall [--location MODE]\n"
    "                              the command to paste into a root terminal instead\n"
    "  update check|download [--manifest URL] [--ca FILE] [--address IP] [--dir DIR] [--use-proxy]\n"
    "                              the program's update check, or the verified package download\n"
    "                              into DIR (default: the download folder), with progress on\n"
    "                              standard error\n"
    "Output is JSON. The descriptor and token paths come from NBR_CONTROL_DESCRIPTOR and\n"
    "NBR_CONTROL_TOKEN when set. Exit status: 0 success, 1 the daemon or the service action\n"
    "refused or failed, or the daemon is offline, 2 a usage error.\n";

constexpr auto kOperationPoll = std::chrono::milliseconds(250);
// With the 250 ms pause this gives 160 * 0.25 = 40 s of sleeping; the time the requests take comes
// on top.
constexpr int kOperationPolls = 160;

// The parsed form of a command line other than update. It is filled without checking which options
// suit which command; runNbrctl and serviceCommand do that afterwards.
struct Invocation {
  std::string policy = "auto";
  std::string command;
  std::vector<std::string> args;
  // Read by logs and connections only; the other commands accept the option and ignore it.
  bool follow = false;
  std::string location;  // install location mode of the service commands
};

// Options may stand before or after the command. The first plain word becomes the command and
// later ones its arguments, so "engine --policy ipc start" gives command "engine", args {"start"}
// and policy "ipc". A repeated option overwrites the earlier value.
common::Result<Invocation> parse(const std::vector<std::string>& argv) {
  Invocation inv;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // An option without a following value fails this test and ends up as an unknown option below.
    // The next word is taken as the value whatever it is, even if it starts with a dash.
    if (a == "--policy" && i + 1 < argv.size()) {
      inv.policy = argv[++i];
    } else if (a.starts_with("--policy=")) {
      inv.policy = a.substr(9);
    } else if (a == "--location" && i + 1 < argv.size()) {
      inv.location = argv[++i];
    } else if (a.starts_with("--location=")) {
      inv.location = a.substr(11);
    } else if (a == "--follow" || a == "-f") {
      inv.follow = true;
    } else if (a.starts_with("-")) {
      return common::fail("unknown option " + a);
    } else if (inv.command.empty()) {
      inv.command = a;
    } else {
      inv.args.push_back(a);
    }
  }
  return inv;
}

void print(const common::Json& j, bool pretty = true) {
  // std::endl flushes after each document, so a reader on a pipe sees followed events at once. The
  // compact form keeps one event on one line.
  std::cout << (pretty ? j.dump(2) : common::encode(j)) << std::endl;
}

// The view is printed whatever the connection state is; only the exit status tells a script
// whether the daemon is online.
int statusCommand(const backendclient::Client& client, const Invocation& inv) {
  auto view = client.GetStatus(common::Context::background(), inv.policy);
  print(backendclient::toJson(view));
  return view.Connection == "online" ? 0 : 1;
}

int configCommand(const backendclient::Client& client, const Invocation& inv) {
  auto result = client.GetConfig(common::Context::background(), inv.policy);
  print(backendclient::toJson(result));
  return result.ok ? 0 : 1;
}

// Submits the action once, then polls the operation by its id until it has a finish time. It reads
// args[0] unchecked, so the caller must have verified that there is exactly one valid argument.
int engineCommand(const backendclient::Client& client, const Invocation& inv) {
  auto ctx = common::Context::background();
  // The clock's tick count makes the key differ from one run to the next. Polling does not send it
  // again.
  const std::string key = "nbrctl-" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  auto result = client.SubmitEngineAction(ctx, inv.policy, inv.args[0], key);
  // Stops on a failed request, a finished operation or the poll limit. An action that is already
  // finished in the first answer is not polled at all.
  for (int i = 0; result.ok && i < kOperationPolls && result.operation.finishedAt.empty(); ++i) {
    std::this_thread::sleep_for(kOperationPoll);
    result = client.GetEngineOperation(ctx, inv.policy, result.operationId);
  }
  print(backendclient::toJson(result));
  // Running out of polls is no special case: the unfinished operation is printed and, unless its
  // state is "succeeded", the status is 1.
  return result.ok && result.operation.state == "succeeded" ? 0 : 1;
}

// Exit status of a read; a failure is explained on standard error.
int reportFailure(const common::Status& done) {
  if (!done) {
    auto [code, message] = backendclient::errorView(done.error());
    std::cerr << "nbrctl: " << message << " (" << code << "): " << done.error().text() << std::endl;
    return 1;
  }
  return 0;
}

int logsCommand(const backendclient::Client& client, const Invocation& inv) {
  auto ctx = common::Context::background();
  if (!inv.follow) {
    auto snapshot = client.GetLogSnapshot(ctx, inv.policy, 0, 1000);
    if (!snapshot) return reportFailure(common::fail(snapshot.error()));
    print(backendclient::toJson(*snapshot));
    return 0;
  }
  // Reconnects from the last cursor while the daemon keeps closing the stream cleanly.
  uint64_t after = 0;
  for (;;) {
    auto done = client.StreamLogs(ctx, inv.policy, after, [&](const backendclient::LogStreamEvent& e) {
      if (e.type == "connected") return common::Status{};
      // The cursor only moves forward here, so an event with a lower one cannot make a reconnect
      // repeat earlier entries.
      if (e.cursor > after) after = e.cursor;
      // After a gap the position is set just before the oldest entry still held: an earliestCursor
      // of 501 gives 500. The check for zero keeps the unsigned subtraction from wrapping round.
      if (e.type == "gap" && e.earliestCursor > 0) after = e.earliestCursor - 1;
      print(backendclient::toJson(e), false);
      return common::Status{};
    });
    // A failure is the only way out of the loop, so following the log ends with status 1 unless
    // the process is stopped from outside.
    if (!done) return reportFailure(done);
  }
}

int connectionsCommand(const backendclient::Client& client, const Invocation& inv) {
  auto ctx = common::Context::background();
  auto snapshot = client.GetConnectionSnapshot(ctx, inv.policy);
  if (!snapshot) return reportFailure(common::fail(snapshot.error()));
  // When following, the snapshot is printed compactly too, so the whole output stays one JSON
  // document per line.
  print(backendclient::toJson(*snapshot), !inv.follow);
  if (!inv.follow) return 0;
  // Streaming from the snapshot's own cursor joins the live updates to the table just printed.
  uint64_t after = snapshot->cursor;
  auto done = client.StreamConnections(ctx, inv.policy, after, [&](const backendclient::ConnectionStreamEvent& e) {
    if (e.type == "connected") return common::Status{};
    print(backendclient::toJson(e), false);
    return common::Status{};
  });
  // Unlike logs, this does not reconnect: a stream that ends cleanly ends the command with status
  // 0.
  return reportFailure(done);
}

// The service commands work without the daemon: they read the installation and run the
// installer through polkit, exactly as the desktop program does.
std::optional<int> serviceCommand(const Invocation& inv) {
  const auto& a = inv.args;
  if (a.empty()) return std::nullopt;
  const serviceinstall::InstallOptions options{inv.location};
  // A location is refused for status, uninstall and restart instead of being silently ignored.
  if (a[0] != "install" && a[0] != "terminal-command" && !inv.location.empty()) return std::nullopt;
  auto manager = serviceinstall::NewDefaultForVersion(kProductVersion);
  auto ctx = common::Context::background();
  auto done = [](const serviceinstall::ActionResult& r) {
    print(serviceinstall::toJson(r));
    return r.Success ? 0 : 1;
  };
  if (a.size() == 1 && a[0] == "status") {
    print(serviceinstall::toJson(manager->Status(ctx)));
    return 0;
  }
  if (a.size() == 1 && a[0] == "install") return done(manager->Install(ctx, options));
  if (a.size() == 1 && a[0] == "uninstall") return done(manager->Uninstall(ctx));
  if (a.size() == 1 && a[0] == "restart") return done(manager->Restart(ctx));
  if (a.size() == 2 && a[0] == "terminal-command" && (a[1] == "install" || a[1] == "uninstall")) {
    auto r = manager->TerminalCommand(a[1], options);
    print(serviceinstall::toJson(r));
    return r.Success ? 0 : 1;
  }
  return std::nullopt;
}

// A bar redrawn in place on a terminal; plain lines otherwise.
void showProgress(const appupdate::DownloadProgress& p, bool terminal) {
  constexpr int Width = 30;
  const double mib = 1024.0 * 1024.0;
  if (!terminal) {
    std::fprintf(stderr, "%lld/%lld bytes %.1f%% %.2f MiB/s\n", static_cast<long long>(p.downloadedBytes),
                 static_cast<long long>(p.totalBytes), p.percent, static_cast<double>(p.bytesPerSecond) / mib);
    return;
  }
  // The fraction is cut off: 42 percent of 30 cells is 12.6, which gives 12 '#' and 18 '-'.
  int filled = static_cast<int>(p.percent / 100.0 * Width);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(Width, '-');
  // The carriage return goes back to the start of the line, and the padded number fields keep its
  // length steady so that a redraw covers the previous text. No newline is written, hence the
  // explicit flush.
  std::fprintf(stderr, "\r[%s] %5.1f%% %8.2f MiB/s", bar.c_str(), p.percent,
               static_cast<double>(p.bytesPerSecond) / mib);
  std::fflush(stderr);
}

// Has its own parser because its options are unknown to parse. Bad arguments return an error,
// which becomes status 2; a check or download that fails still prints its JSON and returns 1.
common::Result<int> updateCommand(const std::vector<std::string>& args) {
  std::string action, manifest, ca, address, dir;
  bool useProxy = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Accepts "--name VALUE" and "--name=VALUE" and reports whether the current word matched. In
    // the first form it advances i past the value; a remains bound to the option word. A trailing
    // option without a value does not match and leads to the usage error.
    auto value = [&](const char* name, std::string& out) {
      std::string flag = std::string("--") + name;
      if (a == flag && i + 1 < args.size()) {
        out = args[++i];
        return true;
      }
      if (a.starts_with(flag + "=")) {
        out = a.substr(flag.size() + 1);
        return true;
      }
      return false;
    };
    if (value("manifest", manifest) || value("ca", ca) || value("address", address) || value("dir", dir)) continue;
    if (a == "--use-proxy") {
      useProxy = true;
    } else if (action.empty() && (a == "check" || a == "download")) {
      action = a;
    } else {
      return common::fail("unknown command line\n" + std::string(kUsage));
    }
  }
  if (action.empty()) return common::fail("unknown command line\n" + std::string(kUsage));
  auto checker = appupdate::NewChecker(kProductVersion);
  // Without --manifest, or with an empty value, the checker keeps the address it was created with.
  if (!manifest.empty()) checker->ManifestURL = manifest;
  checker->Client.caFile = ca;
  checker->Client.pinnedAddress = address;
  checker->SetUseProxyEnvironment(useProxy);
  if (dir.empty()) {
    const char* home = std::getenv("HOME");
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string h = home && *home ? home : "/";
    // XDG_CONFIG_HOME counts only as an absolute path. With HOME=/home/user and a relative or
    // unset value, /home/user/.config is used.
    dir = appupdate::userDownloadDir(h, config && *config == '/' ? config : h + "/.config");
  }
  appupdate::Manager manager(checker, "", "", dir);
  // The two-hour limit covers the whole action, a slow download included.
  auto ctx = common::Context::withTimeout(common::Context::background(), std::chrono::hours(2));
  if (action == "check") {
    appupdate::CheckResult r = checker->Check(ctx);
    print(appupdate::toJson(r.status));
    return r.status.success ? 0 : 1;
  }
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  appupdate::DownloadOutcome out =
      manager.Download(ctx, [terminal](const appupdate::DownloadProgress& p) { showProgress(p, terminal); });
  // Ends the progress bar's line, so that later terminal output does not continue on it.
  if (terminal) std::fputs("\n", stderr);
  common::Json result = {{"success", out.path.has_value()}, {"status", appupdate::toJson(out.status)}};
  if (out.path) {
    result["path"] = *out.path;
  } else {
    result["message"] = out.path.error().text();
  }
  print(result);
  return out.path ? 0 : 1;
}

}  // namespace

common::Result<int> runNbrctl(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  // Must come before parse, which would refuse options such as --manifest. Only the first word is
  // tested, so update has to precede its options.
  if (args[0] == "update") return updateCommand({args.begin() + 1, args.end()});
  auto inv = parse(args);
  if (!inv) return common::fail(inv.error().text() + "\n" + kUsage);
  // Worked out for any command but consulted only for engine, whose function relies on it.
  const bool engineArgsOk =
      inv->args.size() == 1 && (inv->args[0] == "start" || inv->args[0] == "stop" || inv->args[0] == "reload");
  if (inv->command == "service") {
    if (auto status = serviceCommand(*inv)) return *status;
    return common::fail("unknown command line\n" + std::string(kUsage));
  }
  // Reached only by non-service commands, for which an install location has no meaning.
  if (!inv->location.empty()) return common::fail("--location belongs to the service commands\n" + std::string(kUsage));
  backendclient::Config config = TRY(backendclient::DefaultConfig());
  backendclient::Client client(config);
  if (inv->command == "status" && inv->args.empty()) return statusCommand(client, *inv);
  if (inv->command == "config" && inv->args.empty()) return configCommand(client, *inv);
  if (inv->command == "engine" && engineArgsOk) return engineCommand(client, *inv);
  if (inv->command == "logs" && inv->args.empty()) return logsCommand(client, *inv);
  if (inv->command == "connections" && inv->args.empty()) return connectionsCommand(client, *inv);
  return common::fail("unknown command line\n" + std::string(kUsage));
}

}  // namespace nbr::nbrctl
