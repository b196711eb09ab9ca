// nbr-transient-probe: drives the real transient daemon manager (real control client, real
// pkexec launcher) for the system scenarios and prints one line per step.
//
//   nbr-transient-probe [--bundle DIR] [--version V] [--ready-timeout-ms N] [--stop-timeout-ms N]
//                       [--hold-file FILE] STEP...
//
// STEP is ensure, stop, owns, status, descriptor or hold; the steps run in order on one manager.
// hold waits (at most two minutes) until FILE exists, so that a scenario can look at a daemon the
// manager still owns. Lines:
//   ensure: ok | ensure: error: TEXT   (then "ensure-ms: N")
//   stop: ok | stop: error: TEXT
//   owns: true|false
//   run-dir: DIR                       (after a start: the folder the daemon ran from)
//   status: CONNECTION VERSION
//   descriptor: present OWNER-UID | descriptor: absent
//   hold: done | hold: timed out
// Exit status 0 when every step succeeded, 1 otherwise, 2 for bad usage.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backendclient/client.h"
#include "common/context.h"
#include "common/version.h"
#include "transientdaemon/launcher.h"
#include "transientdaemon/manager.h"

using namespace nbr;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string bundle, version(kProductVersion), holdFile;
  transientdaemon::Timings timings;
  std::vector<std::string> steps;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool hasValue = i + 1 < args.size();
    if (a == "--bundle" && hasValue) {
      bundle = args[++i];
    } else if (a == "--version" && hasValue) {
      version = args[++i];
    } else if (a == "--ready-timeout-ms" && hasValue) {
      timings.readyTimeout = std::chrono::milliseconds(std::atol(args[++i].c_str()));
    } else if (a == "--stop-timeout-ms" && hasValue) {
      timings.stopTimeout = std::chrono::milliseconds(std::atol(args[++i].c_str()));
    } else if (a == "--hold-file" && hasValue) {
      holdFile = args[++i];
    } else if (a == "ensure" || a == "stop" || a == "owns" || a == "status" || a == "descriptor" || a == "hold") {
      steps.push_back(a);
    } else {
      std::fprintf(stderr,
                   "usage: nbr-transient-probe [--bundle DIR] [--version V] [--ready-timeout-ms N] "
                   "[--stop-timeout-ms N] [--hold-file FILE] ensure|stop|owns|status|descriptor|hold...\n");
      return 2;
    }
  }
  if (holdFile.empty() && std::find(steps.begin(), steps.end(), "hold") != steps.end()) {
    std::fprintf(stderr, "nbr-transient-probe: hold needs --hold-file\n");
    return 2;
  }
  auto config = backendclient::DefaultConfig();
  if (!config) {
    std::printf("config: error: %s\n", config.error().text().c_str());
    return 1;
  }
  transientdaemon::LauncherConfig lc = transientdaemon::DefaultLauncherConfig(*config, version);
  if (!bundle.empty()) lc.resourceDir = bundle;
  auto launcher = std::make_shared<transientdaemon::LinuxLauncher>(lc);
  auto client = std::make_shared<transientdaemon::ControlStatusClient>(*config);
  transientdaemon::Manager manager(client, launcher, version, timings);
  auto ctx = common::Context::background();
  int rc = 0;
  for (const std::string& step : steps) {
    if (step == "ensure") {
      auto start = std::chrono::steady_clock::now();
      auto r = manager.Ensure(ctx);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (r) {
        std::printf("ensure: ok\n");
      } else {
        std::printf("ensure: error: %s\n", r.error().text().c_str());
        rc = 1;
      }
      std::printf("ensure-ms: %lld\n", static_cast<long long>(ms.count()));
      if (!launcher->lastRunDir().empty()) std::printf("run-dir: %s\n", launcher->lastRunDir().c_str());
    } else if (step == "stop") {
      auto r = manager.Stop(ctx);
      if (r) {
        std::printf("stop: ok\n");
      } else {
        std::printf("stop: error: %s\n", r.error().text().c_str());
        rc = 1;
      }
    } else if (step == "owns") {
      std::printf("owns: %s\n", manager.OwnsProcess() ? "true" : "false");
    } else if (step == "hold") {
      auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (access(holdFile.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::printf("hold: %s\n", access(holdFile.c_str(), F_OK) == 0 ? "done" : "timed out");
    } else if (step == "descriptor") {
      struct stat st {};
      if (stat(config->DescriptorPath.c_str(), &st) == 0)
        std::printf("descriptor: present %u\n", static_cast<unsigned>(st.st_uid));
      else
        std::printf("descriptor: absent\n");
    } else {
      auto v = client->GetStatus(ctx, "auto");
      std::printf("status: %s %s\n", v.Connection.c_str(), v.DaemonVersion.c_str());
    }
    std::fflush(stdout);
  }
  return rc;
}
