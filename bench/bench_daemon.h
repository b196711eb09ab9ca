#pragma once

// The simulated daemon the control-client benchmarks measure against: a Unix socket in a fresh
// temporary folder, which goes again with the daemon.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "backendclient/client.h"
#include "simdaemon/sim_daemon.h"

struct BenchDaemon {
  std::string dir;
  nbr::simdaemon::Options options;
  std::unique_ptr<nbr::simdaemon::SimDaemon> daemon;

  ~BenchDaemon() {
    daemon.reset();
    std::filesystem::remove_all(dir);
  }

  nbr::simdaemon::SimDaemon* operator->() const { return daemon.get(); }
  nbr::backendclient::Client client() const {
    return nbr::backendclient::Client({daemon->descriptorPath(), options.credentialFile, {}});
  }
};

// Null (after printing why) when the daemon cannot start.
inline std::unique_ptr<BenchDaemon> startBenchDaemon() {
  auto sim = std::make_unique<BenchDaemon>();
  char tmpl[] = "/tmp/nbr-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("bench: mkdtemp");
    return nullptr;
  }
  sim->dir = tmpl;
  sim->options.runtimeDir = sim->dir + "/run";
  sim->options.credentialFile = sim->dir + "/config/control.token";
  sim->options.ipcPath = sim->dir + "/run/control.sock";
  sim->options.startService = true;
  auto started = nbr::simdaemon::SimDaemon::start(sim->options);
  if (!started) {
    std::fprintf(stderr, "bench: %s\n", started.error().text().c_str());
    return nullptr;
  }
  sim->daemon = std::move(*started);
  return sim;
}
