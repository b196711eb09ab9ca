/*
 * Checks how parseOptions turns an argument list into either a filled options object or an error
 * text. Two builders supply a complete, valid line for each of the two modes, service and
 * control-only. The acceptance tests read the resulting fields, while the refusal tests change a
 * valid line in one respect and look for a phrase in the error. Because the base lines are
 * themselves shown to parse, a refusal can be put down to that change.
 */
#include <gtest/gtest.h>

#include "sim_daemon.h"

namespace nbr::simdaemon {
namespace {

using Args = std::vector<std::string>;

// The two command lines the daemon is started with, as the unit file and the transient launcher
// write them.
Args serviceLine() {
  return {"--data-dir",
          "/var/lib/nbr/1000",
          "--runtime-dir",
          "/run/nbr/1000",
          "--credential-file",
          "/home/u/.config/Nimbarra/control.token",
          "--ipc",
          "/run/nbr/1000/control.sock",
          "--allowed-uid",
          "1000",
          "--tcp=true",
          "--tcp-address",
          "127.0.0.1:0",
          "--start-service"};
}

// Has neither a data directory nor any TCP or start flag: the refusal cases show that those are
// not allowed together with --control-only.
Args transientLine() {
  return {"--control-only",
          "--runtime-dir",
          "/run/nbr/1000",
          "--credential-file",
          "/home/u/.config/Nimbarra/control.token",
          "--ipc",
          "/run/nbr/1000/control.sock",
          "--allowed-uid",
          "1000",
          "--caddy",
          "/tmp/stage/nimbarra.caddy",
          "--rules",
          "/tmp/stage/NBR_rules.ini"};
}

TEST(ParseOptions, ServiceLine) {
  auto o = parseOptions(serviceLine());
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->dataDir, "/var/lib/nbr/1000");
  EXPECT_EQ(o->runtimeDir, "/run/nbr/1000");
  EXPECT_EQ(o->credentialFile, "/home/u/.config/Nimbarra/control.token");
  EXPECT_EQ(o->ipcPath, "/run/nbr/1000/control.sock");
  EXPECT_EQ(o->allowedUid, 1000u);
  EXPECT_TRUE(o->tcp);
  EXPECT_EQ(o->tcpAddress, "127.0.0.1:0");
  EXPECT_TRUE(o->startService);
  EXPECT_FALSE(o->controlOnly);
}

// Gives the values after an equals sign, then parses the spaced form at the end, so both spellings
// are covered for this mode.
TEST(ParseOptions, TransientLineWithEqualsForms) {
  Args args = {"--control-only",
               "--runtime-dir=/run/nbr/1000",
               "--credential-file=/c/control.token",
               "--ipc=/run/nbr/1000/control.sock",
               "--allowed-uid=0",
               "--caddy=/s/nimbarra.caddy",
               "--rules=/s/NBR_rules.ini",
               "--admin-socket=/tmp/admin.sock"};
  auto o = parseOptions(args);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_TRUE(o->controlOnly);
  EXPECT_FALSE(o->tcp);
  EXPECT_FALSE(o->startService);
  // Zero is a valid uid and must not be mistaken for a flag that was left out, which service mode
  // refuses.
  EXPECT_EQ(o->allowedUid, 0u);
  EXPECT_EQ(o->caddyPath, "/s/nimbarra.caddy");
  EXPECT_EQ(o->rulesPath, "/s/NBR_rules.ini");
  EXPECT_EQ(o->adminSocket, "/tmp/admin.sock");
  ASSERT_TRUE(parseOptions(transientLine()));
}

TEST(ParseOptions, RefusesBadLines) {
  // Takes the base line by value and appends to the copy, so the extra arguments come last. That
  // position is what lets a trailing --ipc be found without its value.
  auto with = [](Args base, Args extra) {
    base.insert(base.end(), extra.begin(), extra.end());
    return base;
  };
  // Removes a flag together with its value. It compares whole arguments, so "--tcp" would not
  // match "--tcp=true", and a flag that is not found leaves the line as it was.
  auto without = [](Args base, const std::string& flag) {
    for (auto it = base.begin(); it != base.end(); ++it) {
      if (*it == flag) {
        bool takesValue = flag != "--control-only" && flag != "--start-service";
        // The two switches take up one argument, the other flags two. Erasing invalidates the
        // iterator, so the loop has to end right after it.
        base.erase(it, it + (takesValue ? 2 : 1));
        break;
      }
    }
    return base;
  };
  struct Case {
    const char* name;
    Args args;
    const char* wantInError;
  };
  // A value is replaced by removing the flag first and then adding it again. Merely appending it
  // would trigger the "given twice" error, which also contains the flag's name and would let a
  // case pass for the wrong reason. The range cases sit just past the limit: 4294967296 is one
  // more than a 32-bit uid can hold, and 65536 one more than the highest port.
  const std::vector<Case> cases = {
      {"unknown flag", with(serviceLine(), {"--verbose"}), "unknown flag --verbose"},
      {"positional argument", with(serviceLine(), {"extra"}), "unexpected argument \"extra\""},
      {"single dash", with(serviceLine(), {"-v"}), "unexpected argument"},
      {"value missing at the end", with(without(serviceLine(), "--ipc"), {"--ipc"}), "--ipc needs a value"},
      {"flag twice", with(serviceLine(), {"--allowed-uid", "0"}), "--allowed-uid given twice"},
      {"uid not a number", with(without(serviceLine(), "--allowed-uid"), {"--allowed-uid", "u1000"}), "--allowed-uid"},
      {"uid negative", with(without(serviceLine(), "--allowed-uid"), {"--allowed-uid=-1"}), "--allowed-uid"},
      {"uid too large", with(without(serviceLine(), "--allowed-uid"), {"--allowed-uid=4294967296"}), "--allowed-uid"},
      {"bad boolean", with(without(serviceLine(), "--start-service"), {"--start-service=yes"}), "invalid boolean"},
      {"tcp address without port", with(without(serviceLine(), "--tcp-address"), {"--tcp-address", "127.0.0.1"}),
       "--tcp-address"},
      {"tcp address with a host name", with(without(serviceLine(), "--tcp-address"), {"--tcp-address=localhost:0"}),
       "--tcp-address"},
      {"tcp port out of range", with(without(serviceLine(), "--tcp-address"), {"--tcp-address=127.0.0.1:65536"}),
       "--tcp-address"},
      {"service mode without data dir", without(serviceLine(), "--data-dir"), "--data-dir is required"},
      {"service mode without socket", without(serviceLine(), "--ipc"), "--ipc is required"},
      {"service mode without uid", without(serviceLine(), "--allowed-uid"), "--allowed-uid is required"},
      {"caddy in service mode", with(serviceLine(), {"--caddy", "/x"}), "--caddy is not allowed"},
      {"relative runtime dir", with(without(serviceLine(), "--runtime-dir"), {"--runtime-dir", "run/nbr"}),
       "--runtime-dir must be an absolute path"},
      {"relative credential file",
       with(without(serviceLine(), "--credential-file"), {"--credential-file=control.token"}),
       "--credential-file must be an absolute path"},
      {"control-only with tcp", with(transientLine(), {"--tcp=true"}), "--tcp is not allowed with --control-only"},
      {"control-only with start-service", with(transientLine(), {"--start-service"}), "--start-service is not allowed"},
      {"control-only with data dir", with(transientLine(), {"--data-dir", "/d"}), "--data-dir is not allowed"},
      {"control-only without rules", without(transientLine(), "--rules"), "--rules is required with --control-only"},
      {"empty admin socket", with(serviceLine(), {"--admin-socket="}), "--admin-socket"},
  };
  for (const Case& c : cases) {
    auto o = parseOptions(c.args);
    // Stops the test at the first line that is wrongly accepted, because error() may be read only
    // when there is no value.
    ASSERT_FALSE(o) << c.name;
    EXPECT_NE(o.error().text().find(c.wantInError), std::string::npos) << c.name << ": " << o.error().text();
  }
}

// A bare boolean flag means true; a value can be given only with an equals sign, as in
// --tcp=false.
TEST(ParseOptions, BooleanFlagsNeverTakeTheNextArgument) {
  // Were "--start-service" to take the next word, "/d" would be left over as an argument.
  Args args = {"--start-service",   "--data-dir", "/d",    "--tcp=false", "--runtime-dir", "/r",
               "--credential-file", "/c",         "--ipc", "/r/s",        "--allowed-uid", "5"};
  auto o = parseOptions(args);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_TRUE(o->startService);
  EXPECT_EQ(o->dataDir, "/d");
  EXPECT_FALSE(o->tcp);
  // Help is accepted on its own, although the flags that service mode requires are missing.
  EXPECT_TRUE(parseOptions({"--help"})->help);
}

}  // namespace
}  // namespace nbr::simdaemon

namespace nbr::simdaemon {
namespace {

// The demo flag supplies a set of figures and single flags override them one at a time. Here 5000
// replaces the demo log rate while the 40 connections remain.
TEST(ParseOptions, SimulationFlagsSetTheGeneratorAndHeartbeat) {
  Args args = serviceLine();
  for (const char* extra : {"--demo-traffic", "--log-rate=5000", "--heartbeat-ms", "250"}) args.push_back(extra);
  auto o = parseOptions(args);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->logRate, 5000);    // an explicit rate beats the demo figure
  EXPECT_EQ(o->connections, 40);  // the demo figures stay otherwise
  EXPECT_EQ(o->heartbeatMs, 250);

  // One example each of a negative number, a word, a zero and an empty value. The heartbeat must
  // be greater than zero.
  for (const char* bad : {"--log-rate=-1", "--connections=many", "--heartbeat-ms=0", "--connection-updates="}) {
    // A fresh valid line for each value; otherwise the first bad flag would go on causing the
    // refusals of the later ones.
    Args line = transientLine();
    line.push_back(bad);
    EXPECT_FALSE(parseOptions(line)) << bad;
  }
}

}  // namespace
}  // namespace nbr::simdaemon
