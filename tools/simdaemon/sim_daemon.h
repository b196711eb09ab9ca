#pragma once

// A simulated backend daemon: serves the control API over a real Unix socket (and loopback TCP),
// publishes its token and descriptor like the real daemon, and takes fault switches so tests can
// make it misbehave in every way a real daemon or its transport could. Its wire JSON is written
// here from the protocol's texts, independently of the client's record types.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace nbr::simdaemon {

using Json = nlohmann::ordered_json;

// The daemon's command line, in both of its modes.
struct Options {
  std::string runtimeDir;                  // --runtime-dir
  std::string credentialFile;              // --credential-file
  std::string ipcPath;                     // --ipc
  std::optional<uint32_t> allowedUid;      // --allowed-uid
  bool tcp = false;                        // --tcp=true
  std::string tcpAddress = "127.0.0.1:0";  // --tcp-address
  std::string dataDir;                     // --data-dir
  bool startService = false;               // --start-service
  bool controlOnly = false;                // --control-only (transient mode, never TCP)
  std::string caddyPath;                   // --caddy
  std::string rulesPath;                   // --rules
  std::string adminSocket;                 // --admin-socket: out-of-process control of the simulation
  bool help = false;                       // --help: print the usage and exit
  // Simulation flags of our own (not the daemon's).
  bool demoTraffic = false;      // --demo-traffic: a gentle synthetic load
  double logRate = 0;            // --log-rate: synthetic log entries per second
  double connections = 0;        // --connections: synthetic sessions kept open
  double connectionUpdates = 0;  // --connection-updates: traffic updates per second
  int heartbeatMs = 15000;       // --heartbeat-ms: stream heartbeat interval
  bool chunkPerLine = false;     // --chunk-per-line: each stream line in a chunk of its own
  // Set by programs that embed the simulation, not from the command line: the daemon version it
  // reports from its first answer on (empty: the product's own).
  std::string reportedVersion;
};

// The usage text printed for --help.
std::string usage();

// Parses the daemon's command line (argv without the program name).
common::Result<Options> parseOptions(const std::vector<std::string>& args);

// One misbehaviour, applied to requests whose route and transport match.
struct Fault {
  std::string route = "*";                 // a path such as "/v1/health", or "*"
  std::string transport = "*";             // "unix", "tcp" or "*"
  int delayMs = 0;                         // answer late
  bool hang = false;                       // never answer (until the connection is closed or the daemon stops)
  std::optional<int> status;               // force this status
  std::optional<Json> errorEnvelope;       // body for a forced status ({"error": {...}}); none: empty body
  std::optional<std::string> contentType;  // replace the media type
  std::optional<std::string> body;         // replace the body verbatim (bad or truncated JSON)
  size_t padTo = 0;                        // pad a JSON body with white space up to this many bytes
  bool cutBody = false;                    // announce the full length, send half, close the connection
  bool dropAnswer = false;                 // carry the request out, then close without answering
  int times = -1;                          // how many requests it applies to; -1 for all
  // Replace the Content-Disposition of a file answer ("" sends none).
  std::optional<std::string> contentDisposition;
};

// Misbehaviour of one stream ("logs" or "connections"). Lasting switches apply to every stream of
// that kind while set; one-shot switches are taken by the next stream that sends a line.
struct StreamFault {
  long dropAfterLines = -1;  // cut the connection (no final chunk) after this many lines
  long endAfterLines = -1;   // end the body cleanly (final chunk) after this many lines
  bool silent = false;       // send nothing at all, heartbeats included
  bool crlf = false;         // end lines with "\r\n"
  bool gap = false;          // one-shot: a "gap" event
  bool epochChange = false;  // one-shot, connections: the table moves to a new epoch
  size_t overlongBytes = 0;  // one-shot: a valid JSON line of this many bytes (newline not counted)
  bool blankLine = false;    // one-shot: an empty line
  bool badLine = false;      // one-shot: a line that is not JSON
};

// One received request, as the daemon saw it.
struct JournalEntry {
  std::string transport;  // "unix" or "tcp"
  std::string method;
  std::string target;  // the raw request target
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status = 0;  // the status answered (0 when no answer was sent)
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

  // --- Engine, trials and operations ---
  // Engine operations submitted from now on run for `durationMs`, then succeed, or fail naming
  // `failedComponent` with `detail`.
  void setEngineOutcome(int durationMs, bool succeed, std::string failedComponent = "proxy",
                        std::string detail = "listen tcp 127.0.0.1:443: bind: address already in use");
  // Trial preparations from now on fail with "trial_preflight_failed" (or succeed again).
  void setTrialFailure(bool fail, std::string failedComponent = "dns",
                       std::string detail = "nft: table inet nbr_dns: operation not permitted");
  // A warning on the "dns" component of /v1/status; empty texts remove it.
  void setDnsWarning(std::string warning, std::string warningId);
  // Operation IDs are this prefix and a number ("op-000001" by default).
  void setOperationIdPrefix(std::string prefix);
  // The configuration document {"schemaVersion","revision","settings"} as it stands.
  Json configDocument() const;

  // --- Rules, user files, certificates, benchmarks, support page ---
  // What POST /v1/rules/update finds next: "staged", "already_staged" or "up_to_date", and
  // whether the candidate passes the runtime precheck.
  void setRuleUpdate(std::string outcome, bool compatible);
  // Forces the runtime state of later user-file imports; an empty state: "applied" while the
  // engine runs, else "stored".
  void setUserFileRuntime(std::string state, std::string message);
  // Size of the exported root certificate in bytes (0: its natural size).
  void setCertificateExportSize(size_t bytes);
  // How long a CDN benchmark request takes (progress is active meanwhile).
  void setCdnBenchmarkDuration(int ms);
  // The page GET /v1/support/pending offers (id, url); nullopt: none (404).
  void setSupportPending(std::optional<std::pair<uint64_t, std::string>> page);

  // --- Logs and connections ---
  void appendLog(const std::string& level, const std::string& component, const std::string& event,
                 const std::string& message);
  // `count` synthetic log entries at once (benchmarks pre-fill the ring this way).
  void appendSyntheticLogs(size_t count);
  // How many entries the log ring holds (10000 by default); older ones fall out.
  void setLogCapacity(size_t entries);
  uint64_t latestLogCursor() const;
  // Opens a session to `hostname` and returns its ID (which contains "/").
  std::string openConnection(const std::string& hostname);
  bool addConnectionTraffic(const std::string& id, uint64_t up, uint64_t down);
  bool closeConnection(const std::string& id);
  // A new connection-table epoch: the table empties and every cursor is void.
  void changeConnectionEpoch();
  std::string connectionEpoch() const;
  void setUntrackedActive(uint64_t count);
  // Synthetic traffic: log entries per second, sessions kept open and traffic updates per second
  // over them (one in ten replaces its session). All zero: off.
  void setTraffic(double logsPerSecond, size_t activeConnections, double updatesPerSecond);
  void setStreamFault(const std::string& stream, StreamFault fault);
  void clearStreamFaults();
  // Streams of that kind ("logs" or "connections") still being served.
  int openStreams(const std::string& stream) const;
  // Idle streams send a heartbeat this often (15 s by default).
  void setHeartbeatInterval(std::chrono::milliseconds interval);

  // Runs `fn` once when a client asks the daemon to stop through the admin socket or
  // POST /v1/daemon/shutdown (at once when that already happened). After the admin request the
  // daemon keeps serving until `stop` is called; after the API request its listeners are closed.
  void onStopRequested(std::function<void()> fn);

  SimDaemon(const SimDaemon&) = delete;
  SimDaemon& operator=(const SimDaemon&) = delete;

 private:
  struct Impl;
  explicit SimDaemon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nbr::simdaemon
