/*
 * Gives integration tests a running simulated daemon and clients that reach it through its
 * descriptor and credential files. SetUp fills options_ and calls startDaemon, which places the
 * daemon in daemon_; a test then sends requests through client() and sets faults or reads the
 * journal through daemon_.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "backendclient/client.h"
#include "simdaemon/sim_daemon.h"
#include "temp_dir.h"

namespace nbr::testing {

// A simulated daemon with Unix socket and loopback TCP in a private folder, and a client
// configured for it.
class SimDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.runtimeDir = dir_ / "run";
    options_.credentialFile = dir_ / "config/control.token";
    options_.ipcPath = dir_ / "run/control.sock";
    options_.dataDir = dir_ / "data";
    options_.tcp = true;
    options_.startService = true;
    startDaemon();
  }

  void startDaemon() {
    auto started = simdaemon::SimDaemon::start(options_);
    // ASSERT_TRUE returns from this function alone, but GoogleTest skips the test body after a
    // fatal failure during SetUp, so daemon_ is not used while null.
    ASSERT_TRUE(started) << started.error().text();
    daemon_ = std::move(*started);
  }

  backendclient::Client client(backendclient::Duration timeout = {}) const {
    return backendclient::Client({daemon_->descriptorPath(), options_.credentialFile, timeout});
  }

  backendclient::ConnectionView status(const std::string& policy = "auto") const {
    return client().GetStatus(common::Context::background(), policy);
  }

  // How many requests each transport received.
  size_t requestsOver(const std::string& transport) const {
    auto journal = daemon_->journal();
    return static_cast<size_t>(std::count_if(journal.begin(), journal.end(),
                                              [&](const auto& e) { return e.transport == transport; }));
  }

  // Fills in route and transport and leaves the other fields at their defaults; it has no effect
  // until passed to addFault.
  static simdaemon::Fault fault(std::string route, std::string transport) {
    simdaemon::Fault f;
    f.route = std::move(route);
    f.transport = std::move(transport);
    return f;
  }

  // Declared first and so destroyed last, after the daemon that works in this folder.
  TempDir dir_;
  simdaemon::Options options_;
  std::unique_ptr<simdaemon::SimDaemon> daemon_;
};

}  // namespace nbr::testing
