#pragma once

// A simulated daemon in a temporary folder, with helpers to talk to it over raw sockets.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "raw_http.h"
#include "sim_daemon.h"

namespace nbr::simdaemon::test {

class SimDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nbr-sim-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    options.runtimeDir = dir + "/run/nbr/1000";
    options.credentialFile = dir + "/home/.config/Nimbarra/control.token";
    options.ipcPath = options.runtimeDir + "/control.sock";
    options.dataDir = dir + "/data";
    // Its own user: a daemon run as root for another writes only in that user's home.
    options.allowedUid = getuid();
    options.tcp = true;
    options.startService = true;
    options.adminSocket = dir + "/admin.sock";
  }

  void TearDown() override {
    daemon.reset();
    std::filesystem::remove_all(dir);
  }

  void startDaemon() {
    auto started = SimDaemon::start(options);
    ASSERT_TRUE(started) << started.error().text();
    daemon = std::move(*started);
  }

  std::string where(const std::string& transport) const {
    return transport == "unix" ? "unix:" + options.ipcPath : "tcp:" + daemon->tcpAddress();
  }

  // One request on a fresh connection.
  std::optional<RawResponse> get(const std::string& transport, const std::string& target,
                                 std::optional<std::string> token = std::nullopt,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto conn = RawConnection::open(where(transport));
    if (!conn) return std::nullopt;
    return conn->exchange(getRequest(target, token.value_or(daemon->token())), timeout);
  }

  Json getJson(const std::string& transport, const std::string& target) {
    auto r = get(transport, target);
    if (!r || r->status != 200) return Json();
    return Json::parse(r->body);
  }

  std::string dir;
  Options options;
  std::unique_ptr<SimDaemon> daemon;
};

}  // namespace nbr::simdaemon::test
