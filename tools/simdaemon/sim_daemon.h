#pragma once

// A simulated backend daemon: serves the control API over a real Unix socket (and loopback TCP),
// publishes its token and descriptor like the real daemon, and takes fault switches so tests can
// make it misbehave in every way a real daemon or its transport could. Its wire JSON is written
// here from the protocol's texts, independently of the client's record types.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace nbr::simdaemon {

using Json = nlohmann::ordered_json;

// The daemon's command line, in both of its modes.
struct Options {
  std::string runtimeDir;      // --runtime-dir
  std::string credentialFile;  // --credential-file
  std::string ipcPath;         // --ipc
  std::optional<uint32_t> allowedUid;  // --allowed-uid
  bool tcp = false;            // --tcp=true
  std::string tcpAddress = "127.0.0.1:0";  // --tcp-address
  std::string dataDir;         // --data-dir
  bool startService = false;   // --start-service
  bool controlOnly = false;    // --control-only (transient mode, never TCP)
  std::string caddyPath;       // --caddy
  std::string rulesPath;       // --rules
  std::string adminSocket;     // --admin-socket: out-of-process control of the simulation
  bool help = false;           // --help: print the usage and exit
};

// The usage text printed for --help.
std::string usage();

// Parses the daemon's command line (argv without the program name).
common::Result<Options> parseOptions(const std::vector<std::string>& args);

// One misbehaviour, applied to requests whose route and transport match.
struct Fault {
  std::string route = "*";      // a path such as "/v1/health", or "*"
  std::string transport = "*";  // "unix", "tcp" or "*"
  int delayMs = 0;              // answer late
  bool hang = false;            // never answer (until the connection is closed or the daemon stops)
  std::optional<int> status;    // force this status
  std::optional<Json> errorEnvelope;  // body for a forced status ({"error": {...}}); none: empty body
  std::optional<std::string> contentType;  // replace the media type
  std::optional<std::string> body;         // replace the body verbatim (bad or truncated JSON)
  size_t padTo = 0;             // pad a JSON body with white space up to this many bytes
  bool cutBody = false;         // announce the full length, send half, close the connection
  int times = -1;               // how many requests it applies to; -1 for all
};

// One received request, as the daemon saw it.
struct JournalEntry {
  std::string transport;  // "unix" or "tcp"
  std::string method;
  std::string target;     // the raw request target
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status = 0;         // the status answered (0 when no answer was sent)
};

class SimDaemon {
 public:
  // Binds the listeners, writes the token (0600, atomically) and then the descriptor
  // (atomically, a new inode every start).
  static common::Result<std::unique_ptr<SimDaemon>> start(Options options);
  ~SimDaemon();

  // Stops answering, closes the listeners; the descriptor and token stay on disk, as after a crash.
  void stop();

  const Options& options() const;
  std::string token() const;
  std::string descriptorPath() const;
  std::string tcpAddress() const;  // "127.0.0.1:<port>", empty without TCP

  // Fault switches; thread-safe, effective for the next request.
  void addFault(Fault fault);
  void clearFaults();
  void setVersions(std::string daemonVersion, std::string apiVersion);
  // A feature flag: a bool, null, or std::nullopt to leave the key out.
  void setFeature(const std::string& name, std::optional<Json> value);
  // Rejects every request with 401 as if the token had been rotated.
  void setRejectAllTokens(bool reject);
  // Closes ("unix" or "tcp") listener or opens it again at the same address.
  void setListenerDown(const std::string& transport, bool down);

  // Merges `patch` (an object) into every later /v1/status answer as a JSON merge patch: a null
  // member removes the key. Each top-level key replaces the same key of earlier patches; an empty
  // object clears them all.
  void patchStatus(Json patch);

  std::vector<JournalEntry> journal() const;
  void clearJournal();

  // Runs `fn` once when a client asks the daemon to stop through the admin socket (at once when
  // that already happened). The daemon itself keeps serving until `stop` is called.
  void onStopRequested(std::function<void()> fn);

  SimDaemon(const SimDaemon&) = delete;
  SimDaemon& operator=(const SimDaemon&) = delete;

 private:
  struct Impl;
  explicit SimDaemon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nbr::simdaemon
