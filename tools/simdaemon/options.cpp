// The daemon's command line. Both launch modes are checked strictly: the unit file and the
// transient launcher build these lines, and a flag they get wrong should fail here as loudly as
// it would against the real daemon.

#include <arpa/inet.h>

#include <charconv>
#include <map>
#include <set>

#include "sim_daemon.h"

namespace nbr::simdaemon {
namespace {

using common::fail;
using common::Result;
using common::Status;

// Decides whether a flag without "=" takes the next argument (Text) or means true (Bool). Numbers
// and the user ID count as Text and are parsed later.
enum class Kind { Text, Bool };

// A flag missing here is refused as unknown. A new flag needs an entry here, a line in
// parseOptions that copies it into Options, and its text in usage().
const std::map<std::string, Kind>& flagKinds() {
  static const std::map<std::string, Kind> kinds = {
      {"data-dir", Kind::Text},
      {"runtime-dir", Kind::Text},
      {"credential-file", Kind::Text},
      {"ipc", Kind::Text},
      {"allowed-uid", Kind::Text},
      {"tcp", Kind::Bool},
      {"tcp-address", Kind::Text},
      {"start-service", Kind::Bool},
      {"control-only", Kind::Bool},
      {"caddy", Kind::Text},
      {"rules", Kind::Text},
      {"admin-socket", Kind::Text},
      {"help", Kind::Bool},
      {"demo-traffic", Kind::Bool},
      {"log-rate", Kind::Text},
      {"connections", Kind::Text},
      {"connection-updates", Kind::Text},
      {"heartbeat-ms", Kind::Text},
      {"chunk-per-line", Kind::Bool},
  };
  return kinds;
}

Result<bool> parseBool(const std::string& flag, const std::string& value) {
  if (value == "true" || value == "1") return true;
  if (value == "false" || value == "0") return false;
  return fail("invalid boolean value \"" + value + "\" for --" + flag);
}

// The whole text must be digits: from_chars takes no sign or leading space for an unsigned type,
// "12x" stops before the end, and 4294967296 does not fit 32 bits.
Result<uint32_t> parseUid(const std::string& value) {
  uint32_t uid = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), uid);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size())
    return fail("invalid value \"" + value + "\" for --allowed-uid: want a decimal user ID");
  return uid;
}

// An IPv4 address with a port, such as "127.0.0.1:0".
Status checkTcpAddress(const std::string& value) {
  // Splits at the last colon. Host names and shortened forms such as "127.1" fail in inet_pton,
  // which wants four decimal parts.
  size_t colon = value.rfind(':');
  auto bad = [&] { return fail("invalid value \"" + value + "\" for --tcp-address: want IPv4:port"); };
  if (colon == std::string::npos) return bad();
  std::string host = value.substr(0, colon);
  std::string port = value.substr(colon + 1);
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return bad();
  unsigned n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // 70000 fits an unsigned, so the port range needs its own test. Port 0 is accepted.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n > 65535) return bad();
  return {};
}

// Fractions and exponents are accepted, so "0.5" and "1e3" both work; the flag name serves only
// the error text.
Result<double> parseRate(const std::string& flag, const std::string& value) {
  double n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < 0 || n > 1e7)
    return fail("invalid value \"" + value + "\" for --" + flag + ": want a number from 0 to 10000000");
  return n;
}

// An empty value is refused here too, which catches "--ipc=".
Status requireAbsolute(const std::string& flag, const std::string& value) {
  if (value.empty() || value.front() != '/')
    return fail("--" + flag + " must be an absolute path, got \"" + value + "\"");
  return {};
}

}  // namespace

std::string usage() {
  return "usage:\n"
         "  nbr-simdaemon --data-dir DIR --runtime-dir DIR --credential-file FILE --ipc SOCKET\n"
         "                --allowed-uid UID [--tcp=true] [--tcp-address 127.0.0.1:0] [--start-service]\n"
         "                [--admin-socket SOCKET] [SIMULATION FLAGS]\n"
         "  nbr-simdaemon --control-only --runtime-dir DIR --credential-file FILE --ipc SOCKET\n"
         "                --allowed-uid UID --caddy FILE --rules FILE [--admin-socket SOCKET]\n"
         "                [SIMULATION FLAGS]\n"
         "\n"
         "Simulation flags (not the daemon's own):\n"
         "  --demo-traffic            synthetic logs and connections at a gentle rate\n"
         "  --log-rate N              synthetic log entries per second\n"
         "  --connections N           synthetic sessions kept open\n"
         "  --connection-updates N    traffic updates per second over those sessions\n"
         "  --heartbeat-ms N          stream heartbeat interval (default 15000)\n"
         "  --chunk-per-line          send every stream line as a chunk of its own, as a daemon\n"
         "                            that flushes each line does (default: what is ready)\n"
         "\n"
         "A simulated backend daemon for tests and the demo: serves the control API over the Unix\n"
         "socket (and loopback TCP in service mode), writes the token and control.json, and takes\n"
         "fault switches over the admin socket (see README.md).\n";
}

// Works in two passes: the loop collects the raw texts by flag name, then the values are parsed
// and checked against the chosen mode. The order of the flags on the command line therefore does
// not affect the result.
Result<Options> parseOptions(const std::vector<std::string>& args) {
  std::map<std::string, std::string> values;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A bare "--" is too short and is refused. So is the "false" in "--tcp false", since a boolean
    // flag leaves it behind as an argument of its own.
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) return fail("unexpected argument \"" + arg + "\"");
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    // Only the first "=" splits, so a value may contain more of them. "--ipc=" yields an empty
    // value, which is not the same as none and does not take the next argument.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto kind = flagKinds().find(name);
    if (kind == flagKinds().end()) return fail("unknown flag --" + name);
    if (values.contains(name)) return fail("flag --" + name + " given twice");
    if (!value) {
      // Boolean flags never take the next argument, so "--start-service --ipc X" stays unambiguous.
      if (kind->second == Kind::Bool) {
        value = "true";
      } else {
        if (i + 1 >= args.size()) return fail("flag --" + name + " needs a value");
        // The next argument is taken whatever it looks like: "--data-dir --tcp" makes "--tcp" the
        // directory, which the absolute path check then refuses.
        value = args[++i];
      }
    }
    // The map also records which flags were given at all, which the mode checks below need: a
    // default in Options cannot tell them that.
    values[name] = *value;
  }

  Options o;
  // A flag that was not given leaves the default in Options as it is.
  auto text = [&](const char* name, std::string& out) {
    if (auto it = values.find(name); it != values.end()) out = it->second;
  };
  auto boolean = [&](const char* name, bool& out) -> Status {
    if (auto it = values.find(name); it != values.end()) out = TRY(parseBool(name, it->second));
    return {};
  };
  // Help is answered before any other value is parsed or required, so "--help" works alone.
  // Unknown and repeated flags have already failed by then.
  TRY(boolean("help", o.help));
  if (o.help) return o;

  text("data-dir", o.dataDir);
  text("runtime-dir", o.runtimeDir);
  text("credential-file", o.credentialFile);
  text("ipc", o.ipcPath);
  text("caddy", o.caddyPath);
  text("rules", o.rulesPath);
  text("admin-socket", o.adminSocket);
  text("tcp-address", o.tcpAddress);
  TRY(boolean("tcp", o.tcp));
  TRY(boolean("start-service", o.startService));
  TRY(boolean("control-only", o.controlOnly));
  if (auto it = values.find("allowed-uid"); it != values.end()) o.allowedUid = TRY(parseUid(it->second));
  TRY(boolean("demo-traffic", o.demoTraffic));
  TRY(boolean("chunk-per-line", o.chunkPerLine));
  // The preset goes in before the explicit rates are read, so these win: "--demo-traffic
  // --log-rate 5" gives 5 log entries per second with the preset's 40 connections and 20 updates.
  if (o.demoTraffic) {
    o.logRate = 20;
    o.connections = 40;
    o.connectionUpdates = 20;
  }
  for (auto [name, out] : {std::pair{"log-rate", &o.logRate}, std::pair{"connections", &o.connections},
                           std::pair{"connection-updates", &o.connectionUpdates}}) {
    if (auto it = values.find(name); it != values.end()) *out = TRY(parseRate(name, it->second));
  }
  if (auto it = values.find("heartbeat-ms"); it != values.end()) {
    double ms = TRY(parseRate("heartbeat-ms", it->second));
    // Tested before the cast drops the fraction: 0.5 is refused instead of becoming 0, and 1.9
    // becomes 1.
    if (ms < 1) return fail("--heartbeat-ms must be at least 1");
    o.heartbeatMs = static_cast<int>(ms);
  }

  // Looks only at whether the flag was given; what it holds is checked by the parsers and
  // requireAbsolute.
  auto required = [&](std::initializer_list<const char*> names, const char* mode) -> Status {
    for (const char* name : names)
      if (!values.contains(name)) return fail(std::string("--") + name + " is required " + mode);
    return {};
  };
  // Being given is enough to fail, whatever the value: "--tcp=false" is refused with
  // --control-only as well.
  auto forbidden = [&](std::initializer_list<const char*> names, const char* mode) -> Status {
    for (const char* name : names)
      if (values.contains(name)) return fail(std::string("--") + name + " is not allowed " + mode);
    return {};
  };
  // The presence checks run before the path checks, so a forgotten flag is reported as required
  // and not as an empty path.
  if (o.controlOnly) {
    TRY(required({"runtime-dir", "credential-file", "ipc", "allowed-uid", "caddy", "rules"}, "with --control-only"));
    TRY(forbidden({"data-dir", "tcp", "tcp-address", "start-service"}, "with --control-only"));
    TRY(requireAbsolute("caddy", o.caddyPath));
    TRY(requireAbsolute("rules", o.rulesPath));
  } else {
    TRY(required({"data-dir", "runtime-dir", "credential-file", "ipc", "allowed-uid"}, "in service mode"));
    TRY(forbidden({"caddy", "rules"}, "in service mode (only with --control-only)"));
    TRY(requireAbsolute("data-dir", o.dataDir));
    // Without this an address would be accepted and then have no effect while TCP is off.
    if (values.contains("tcp-address") && !o.tcp) return fail("--tcp-address needs --tcp=true");
    // Runs in service mode even when the flag was not given, so the default address has to pass
    // too.
    TRY(checkTcpAddress(o.tcpAddress));
  }
  TRY(requireAbsolute("runtime-dir", o.runtimeDir));
  TRY(requireAbsolute("credential-file", o.credentialFile));
  TRY(requireAbsolute("ipc", o.ipcPath));
  // The admin socket is optional in both modes, so an empty path skips this check. The next line
  // then refuses a flag given with an empty value, which would otherwise look like no flag.
  if (!o.adminSocket.empty()) TRY(requireAbsolute("admin-socket", o.adminSocket));
  if (values.contains("admin-socket") && o.adminSocket.empty()) return fail("--admin-socket needs a path");
  return o;
}

}  // namespace nbr::simdaemon
