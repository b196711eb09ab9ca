/*
 * Runs the simulated daemon on one background thread that drives an io_context, accepts Unix and
 * TCP connections and gives each to a session; the sessions share one SimCore. start() builds that
 * state, binds the listeners, publishes the token and then the descriptor, and only then begins to
 * accept. stop() posts the teardown to the I/O thread and joins it. The other public methods let
 * callers read or change the shared core while it serves. Work on acceptors or the session list
 * belongs on the I/O thread, while the engine, configuration and similar parts are reached under
 * the API's lock.
 */
#include "sim_daemon.h"

#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "admin_server.h"
#include "common/base64.h"
#include "common/files.h"
#include "common/log.h"
#include "control_session.h"
#include "sim_core.h"
#include "socket_file.h"

namespace nbr::simdaemon {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using common::Error;
using common::fail;
using common::Result;
using common::Status;

namespace {

// 32 random bytes become 43 characters of unpadded base64url, so the token has no "=", "+" or "/"
// in it.
Result<std::string> newToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("generate token: no random bytes");
  return common::encodeBase64RawURL(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

Result<tcp::endpoint> parseEndpoint(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("invalid TCP address \"" + address + "\"");
  boost::system::error_code ec;
  auto ip = asio::ip::make_address_v4(address.substr(0, colon), ec);
  if (ec) return fail("invalid TCP address \"" + address + "\"");
  unsigned long port = 0;
  try {
    size_t used = 0;
    port = std::stoul(address.substr(colon + 1), &used);
    // stoul stops at the first character that is not a digit, so the count it used must match the
    // text's length: "80x" uses 2 of 3 characters and is refused. The throw shares the handler
    // with stoul's own errors for empty or overflowing text.
    if (used != address.size() - colon - 1 || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return fail("invalid TCP port in \"" + address + "\"");
  }
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

}  // namespace

// Handlers queued on `io` hold plain pointers to this object, so it must stay at one address until
// the I/O thread has been joined.
struct SimDaemon::Impl {
  // Declared first so that it is destroyed last: every socket below belongs to it.
  asio::io_context io;
  // Keeps io.run() from returning when nothing is pending, for instance while both listeners are
  // down. Without it the thread would end and a later posted task would never run.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  Options options;
  std::string token;
  std::string descriptorPath;
  std::shared_ptr<SimCore> core;
  local::acceptor unixAcceptor{io};
  tcp::acceptor tcpAcceptor{io};
  std::optional<tcp::endpoint> tcpEndpoint;  // the bound address, kept for re-opening
  std::unique_ptr<AdminServer> admin;
  std::list<std::weak_ptr<ControlSession>> sessions;  // touched on the I/O thread only
  std::thread thread;
  std::atomic<bool> stopped{false};
  // Guards `stopRequested` and `stopHandler`: the request comes in on the I/O thread while the
  // handler is set from a caller's thread.
  std::mutex stopMu;
  bool stopRequested = false;
  std::function<void()> stopHandler;

  // Runs `fn` on the I/O thread and waits for it (directly when already there).
  template <typename Fn>
  auto onIoThread(Fn fn) -> decltype(fn()) {
    // Posting and waiting would block forever in two cases, so `fn` runs directly in both: no
    // thread is running to take the task, or this is the I/O thread and it would wait for itself.
    if (!thread.joinable() || io.get_executor().running_in_this_thread()) return fn();
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    // The future carries back the result of `fn`, or rethrows here what `fn` threw on the I/O
    // thread.
    auto result = task.get_future();
    asio::post(io, [&task] { task(); });
    return result.get();
  }

  void adopt(ControlSession::Socket socket, const std::string& transport) {
    auto session = std::make_shared<ControlSession>(std::move(socket), transport, core);
    // Entries of finished sessions are dropped whenever a new one arrives, so the list does not
    // grow with every connection ever made. It holds weak pointers and therefore never prolongs a
    // session's life.
    sessions.remove_if([](const auto& weak) { return weak.expired(); });
    sessions.push_back(session);
    session->start();
  }

  void acceptUnix() {
    unixAcceptor.async_accept([this](boost::system::error_code ec, local::socket socket) {
      // Ends the accept chain once the listener is closed. The is_open() check covers an accept
      // that had completed before the close but whose handler runs after it. Reopening starts a
      // new chain.
      if (ec == asio::error::operation_aborted || !unixAcceptor.is_open()) return;
      if (!ec) {
        // Takes the descriptor out of the typed socket and wraps it in the generic one, so that a
        // single session class serves both transports.
        int fd = socket.release(ec);
        if (!ec) adopt(ControlSession::Socket(io, asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fd), "unix");
      }
      acceptUnix();
    });
  }

  void acceptTcp() {
    tcpAcceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      // Same rule as in acceptUnix: a closed listener ends the chain, while another error only
      // skips this connection.
      if (ec == asio::error::operation_aborted || !tcpAcceptor.is_open()) return;
      if (!ec) {
        int fd = socket.release(ec);
        if (!ec) adopt(ControlSession::Socket(io, asio::generic::stream_protocol(AF_INET, SOCK_STREAM), fd), "tcp");
      }
      acceptTcp();
    });
  }

  // Leaves the acceptor closed when bind or listen fails, so that is_open() still tells
  // setListenerDown whether there is a listener and a later call can try again.
  Status openTcp(const tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    if (tcpAcceptor.open(endpoint.protocol(), ec); ec) return fail("open TCP socket: " + ec.message());
    // Lets the same port be bound again while connections of the earlier listener linger in
    // TIME_WAIT, which matters when setListenerDown reopens it.
    tcpAcceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (tcpAcceptor.bind(endpoint, ec); ec) {
      tcpAcceptor.close(ec);
      return fail("bind TCP " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) + ": " +
                  ec.message());
    }
    if (tcpAcceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
      tcpAcceptor.close(ec);
      return fail("listen on TCP: " + ec.message());
    }
    // Asks for the bound address because port 0 has by now been replaced by a real one. Reopening
    // uses this endpoint, so the address in the descriptor stays valid.
    tcpEndpoint = tcpAcceptor.local_endpoint(ec);
    return {};
  }

  // An empty `transport` matches every session. Closed sessions stay in the list until adopt() or
  // closeAll() removes their entries.
  void closeSessions(const std::string& transport) {
    for (auto& weak : sessions)
      if (auto s = weak.lock(); s && (transport.empty() || s->transport() == transport)) s->close();
  }

  // Must run on the I/O thread. Taking a listener down also cuts its open connections, so clients
  // lose the whole transport and not just new connects. Asking for the state it is already in
  // leaves the acceptor and sessions as they are.
  void setListenerDown(const std::string& transport, bool down) {
    if (transport == "unix") {
      if (down && unixAcceptor.is_open()) {
        boost::system::error_code ec;
        unixAcceptor.close(ec);
        closeSessions("unix");
      } else if (!down && !unixAcceptor.is_open()) {
        // Closing the acceptor leaves its socket file on disk; bindUnixListener removes that file
        // before it binds the path again.
        if (auto st = bindUnixListener(unixAcceptor, options.ipcPath, 0666); !st) {
          common::logf("nbr-simdaemon: reopening {}: {}", options.ipcPath, st.error().text());
          return;
        }
        acceptUnix();
      }
    } else if (transport == "tcp" && tcpEndpoint) {
      if (down && tcpAcceptor.is_open()) {
        boost::system::error_code ec;
        tcpAcceptor.close(ec);
        closeSessions("tcp");
      } else if (!down && !tcpAcceptor.is_open()) {
        if (auto st = openTcp(*tcpEndpoint); !st) {
          common::logf("nbr-simdaemon: reopening TCP: {}", st.error().text());
          // Returns before setListenerUp below, so the API goes on reporting the listener as down.
          return;
        }
        acceptTcp();
      }
    } else {
      // An unknown transport, or "tcp" on a daemon started without it, must not change the
      // reported state.
      return;
    }
    core->api.setListenerUp(transport, !down);
  }

  // Runs on the I/O thread, or on the caller's when that thread was never started, so no handler
  // touches the acceptors or the list at the same time.
  void closeAll() {
    boost::system::error_code ec;
    unixAcceptor.close(ec);
    tcpAcceptor.close(ec);
    if (admin) admin->close();
    closeSessions("");
    sessions.clear();
  }

  // Only the first request counts, whether it comes from the admin socket or the shutdown route.
  // With no handler set, the flag remembers the request for onStopRequested. After a shutdown
  // request the handler runs on the I/O thread, so it must not call stop() there, since stop()
  // joins that thread.
  void requestStop() {
    std::function<void()> handler;
    {
      std::lock_guard lock(stopMu);
      if (stopRequested) return;
      stopRequested = true;
      // Copied under the lock and called after it is released, so the handler may itself call
      // onStopRequested without deadlock.
      handler = stopHandler;
    }
    if (handler) handler();
  }
};

namespace {

Status writeToken(const std::string& path, const std::string& token) {
  TRY(common::makeDirs(common::parentDir(path), 0700));
  // The file holds the token and a newline, while token() returns the bare text.
  return common::replaceFileAtomically(path, token + "\n", 0600);
}

struct ServedUser {
  std::string home;
  gid_t gid = 0;
};

Result<ServedUser> servedUser(uid_t uid) {
  // The strings in `pw` point into this buffer, so they are copied into ServedUser before it goes
  // out of scope. An unknown uid gives return code 0 with `found` null, hence the separate test.
  std::vector<char> buf(64 * 1024);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir || pw.pw_dir[0] != '/')
    return fail("cannot resolve the home of uid " + std::to_string(uid));
  return ServedUser{pw.pw_dir, pw.pw_gid};
}

// Writes the token. A daemon running as root writes it for the user it serves with that user's
// own rights: the user's links are followed only as far as the user could go, and what is
// created belongs to the user without a chown by path. A path outside the user's home is refused.
Status publishToken(const Options& options, const std::string& token) {
  // The same cleaned path is compared with the home and then written, so both steps speak of one
  // place.
  const std::string path = common::cleanPath(options.credentialFile);
  // Without root there are no rights to switch users, and without a served uid, or with uid 0,
  // there is nobody to switch to; the process then writes as itself.
  if (geteuid() != 0 || !options.allowedUid || *options.allowedUid == 0) return writeToken(path, token);
  const uid_t uid = *options.allowedUid;
  const ServedUser user = TRY(servedUser(uid));
  if (!common::isWithin(path, user.home))
    return fail("credential file " + path + " is outside the home of uid " + std::to_string(uid));
  // Filled by the thread without a lock: join() returns only after the thread has ended, so its
  // write is complete before the value is read.
  Status written;
  // A thread of its own becomes the user and ends: the raw system calls change only the calling
  // thread (glibc's wrappers would change every thread of the process).
  std::thread([&] {
    // The order matters: groups and gid go first, because after the uid changes the thread no
    // longer has the right to change them. Real, effective and saved IDs are all set, so root
    // cannot be regained through a saved one.
    if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0 ||
        syscall(SYS_setresuid, uid, uid, uid) != 0) {
      written = fail(Error::fromErrno(errno, "become uid " + std::to_string(uid)));
      return;
    }
    written = writeToken(path, token);
  }).join();
  return written;
}

}  // namespace

// A step that fails returns early through TRY and destroys `daemon`, whose destructor calls
// stop(). No I/O thread exists at that point, so the listeners already opened are closed directly
// on the calling thread.
Result<std::unique_ptr<SimDaemon>> SimDaemon::start(Options options) {
  if (options.runtimeDir.empty() || options.ipcPath.empty() || options.credentialFile.empty())
    return fail("runtime folder, socket and credential file are required");
  if (options.controlOnly && options.tcp) return fail("the control-only daemon has no TCP endpoint");

  std::string token = TRY(newToken());
  DaemonIdentity identity;
  identity.launchMode = options.controlOnly ? "control-only" : "service";
  if (!options.reportedVersion.empty()) identity.daemonVersion = options.reportedVersion;
  // Control-only mode wins over `startService`: the engine stays off even when both are set.
  bool engineRunning = options.startService && !options.controlOnly;

  auto daemon = std::unique_ptr<SimDaemon>(new SimDaemon(std::make_unique<Impl>()));
  // `self` and `d` remain valid in the callbacks after the return, because moving the unique_ptr
  // does not move the object on the heap.
  SimDaemon* self = daemon.get();
  Impl& d = *daemon->impl_;
  d.options = options;
  d.token = token;
  d.descriptorPath = common::joinPath(options.runtimeDir, "control.json");
  d.core = std::make_shared<SimCore>(token, std::move(identity), engineRunning);
  if (!options.dataDir.empty()) d.core->api.config().persistIn(common::joinPath(options.dataDir, "config.json"));
  d.core->chunkPerLine = options.chunkPerLine;
  d.core->api.setHeartbeatMs(options.heartbeatMs);
  // After POST /v1/daemon/shutdown has been answered the daemon stops answering: listeners and
  // connections close, and whoever waits for a stop request is told.
  d.core->api.onShutdown([&d] {
    // Posted because the acceptors and the session list belong to the I/O thread. The thread
    // itself and the admin socket keep running until stop().
    asio::post(d.io, [&d] {
      boost::system::error_code ec;
      d.unixAcceptor.close(ec);
      d.tcpAcceptor.close(ec);
      d.closeSessions("");
      d.core->api.setListenerUp("unix", false);
      d.core->api.setListenerUp("tcp", false);
      d.requestStop();
    });
  });

  TRY(common::makeDirs(options.runtimeDir, 0755));
  TRY(common::makeDirs(common::parentDir(options.ipcPath), 0755));
  // The bearer token guards the socket, so any local user may connect, as to the real daemon.
  TRY(bindUnixListener(d.unixAcceptor, options.ipcPath, 0666));
  if (options.tcp) {
    tcp::endpoint endpoint = TRY(parseEndpoint(options.tcpAddress));
    TRY(d.openTcp(endpoint));
  }
  d.core->api.setListenerUp("unix", true);
  d.core->api.setListenerUp("tcp", options.tcp);
  if (!options.adminSocket.empty()) {
    // Created before anything is published, so a failure here leaves no new descriptor behind.
    d.admin = TRY(AdminServer::create(
        d.io, options.adminSocket, [self](std::string_view line) { return handleAdminRequest(*self, line); },
        [&d] { d.requestStop(); }));
  }

  // The token first, then the descriptor that points at it: a client that sees the new
  // descriptor always finds the matching token.
  TRY(publishToken(options, token));
  Json descriptor{
      {"schemaVersion", 1}, {"apiVersion", "1.0"}, {"ipc", Json{{"kind", "unix"}, {"address", options.ipcPath}}}};
  std::string tcpText = self->tcpAddress();
  if (!tcpText.empty()) descriptor["tcp"] = Json{{"kind", "tcp"}, {"address", tcpText}};
  descriptor["credentialFile"] = options.credentialFile;
  // World-readable, since it names only the credential file's path and not the token.
  TRY(common::replaceFileAtomically(d.descriptorPath, descriptor.dump(2) + "\n", 0644));

  if (d.admin) d.admin->start();
  // Clients may have connected since the listener was bound; they wait in the kernel's backlog and
  // are taken now that token and descriptor are on disk.
  d.acceptUnix();
  if (d.tcpAcceptor.is_open()) d.acceptTcp();
  // Up to here this thread was free to touch the acceptors. Afterwards such work has to go through
  // onIoThread or asio::post.
  d.thread = std::thread([&io = d.io] { io.run(); });
  // The connection count is a double in the options and the cast cuts its fraction: 2.9 keeps 2
  // sessions open.
  if (options.logRate > 0 || options.connections > 0 || options.connectionUpdates > 0)
    d.core->generator.set(
        TrafficSettings{options.logRate, static_cast<size_t>(options.connections), options.connectionUpdates});
  common::logf("nbr-simdaemon: serving on unix {}{}{} ({} mode)", options.ipcPath, tcpText.empty() ? "" : " and tcp ",
               tcpText, options.controlOnly ? "control-only" : "service");
  return daemon;
}

SimDaemon::SimDaemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SimDaemon::~SimDaemon() { stop(); }

// A second call, such as the destructor's after an explicit stop(), returns at once. The core
// outlives the stop, so the journal and the configuration can still be read.
void SimDaemon::stop() {
  Impl& d = *impl_;
  if (d.stopped) return;
  d.stopped = true;
  // The synthetic load ends before the connections close.
  d.core->generator.stop();
  if (d.thread.joinable()) {
    // io.stop() is needed as well as closing everything, because the work guard would otherwise
    // keep run() going and the join would never return.
    asio::post(d.io, [&d] {
      d.closeAll();
      d.io.stop();
    });
    d.thread.join();
  } else {
    d.closeAll();
  }
}

const Options& SimDaemon::options() const { return impl_->options; }
std::string SimDaemon::token() const { return impl_->token; }
std::string SimDaemon::descriptorPath() const { return impl_->descriptorPath; }

std::string SimDaemon::tcpAddress() const {
  const auto& ep = impl_->tcpEndpoint;
  // Empty only if TCP was never opened; the address is still given while the listener is down.
  if (!ep) return "";
  return ep->address().to_string() + ":" + std::to_string(ep->port());
}

void SimDaemon::addFault(Fault fault) { impl_->core->faults.add(std::move(fault)); }
void SimDaemon::clearFaults() { impl_->core->faults.clear(); }
void SimDaemon::setVersions(std::string daemonVersion, std::string apiVersion) {
  impl_->core->api.setVersions(std::move(daemonVersion), std::move(apiVersion));
}
void SimDaemon::setFeature(const std::string& name, std::optional<Json> value) {
  impl_->core->api.setFeature(name, std::move(value));
}
void SimDaemon::setRejectAllTokens(bool reject) { impl_->core->api.setRejectAllTokens(reject); }
void SimDaemon::patchStatus(Json patch) { impl_->core->api.patchStatus(std::move(patch)); }

void SimDaemon::setListenerDown(const std::string& transport, bool down) {
  Impl& d = *impl_;
  // After stop() the thread is gone and onIoThread would run the change directly, reopening a
  // listener that nobody serves.
  if (d.stopped) return;
  d.onIoThread([&] { d.setListenerDown(transport, down); });
}

std::vector<JournalEntry> SimDaemon::journal() const { return impl_->core->journal.entries(); }
void SimDaemon::clearJournal() { impl_->core->journal.clear(); }

void SimDaemon::setEngineOutcome(int durationMs, bool succeed, std::string failedComponent, std::string detail) {
  ControlApi& api = impl_->core->api;
  // Held for the whole call, because engine() hands out a part of the state that requests are
  // served from.
  auto lock = api.lock();
  api.engine().setBehaviour(EngineBehaviour{durationMs, succeed, std::move(failedComponent), std::move(detail)});
}

// Inside this body the parameter `fail` hides the function common::fail.
void SimDaemon::setTrialFailure(bool fail, std::string failedComponent, std::string detail) {
  ControlApi& api = impl_->core->api;
  auto lock = api.lock();
  api.engine().setTrialBehaviour(TrialBehaviour{fail, std::move(failedComponent), std::move(detail)});
}

void SimDaemon::setDnsWarning(std::string warning, std::string warningId) {
  ControlApi& api = impl_->core->api;
  auto lock = api.lock();
  api.engine().setDnsWarning(std::move(warning), std::move(warningId));
}

void SimDaemon::setOperationIdPrefix(std::string prefix) {
  ControlApi& api = impl_->core->api;
  auto lock = api.lock();
  api.engine().setOperationIdPrefix(std::move(prefix));
}

Json SimDaemon::configDocument() const {
  ControlApi& api = impl_->core->api;
  auto lock = api.lock();
  // The result is built while the lock is still held, so the caller gets one consistent copy.
  return api.config().document();
}

void SimDaemon::setRuleUpdate(std::string outcome, bool compatible) {
  ControlApi& api = impl_->core->api;
  auto lock = api.lock();
  api.rules().setUpdateBehaviour(RuleUpdateBehaviour{std::move(outcome), compatible});
}

void SimDaemon::setUserFileRuntime(std::string state, std::string message) {
  ControlApi& api = impl_->core->api;
  auto lock = api.lock();
  api.userFiles().setRuntime(std::move(state), std::move(message));
}

void SimDaemon::setCertificateExportSize(size_t bytes) {
  ControlApi& api = impl_->core->api;
  auto lock = api.lock();
  api.certificates().setExportSize(bytes);
}

void SimDaemon::setCdnBenchmarkDuration(int ms) {
  ControlApi& api = impl_->core->api;
  auto lock = api.lock();
  api.cdnBenchmark().setDurationMs(ms);
}

void SimDaemon::setSupportPending(std::optional<std::pair<uint64_t, std::string>> page) {
  impl_->core->api.setSupportPending(std::move(page));
}

void SimDaemon::appendLog(const std::string& level, const std::string& component, const std::string& event,
                          const std::string& message) {
  impl_->core->api.logs().append(level, component, event, message);
}

void SimDaemon::appendSyntheticLogs(size_t count) { impl_->core->api.logs().appendSynthetic(count); }
void SimDaemon::setLogCapacity(size_t entries) { impl_->core->api.logs().setCapacity(entries); }
uint64_t SimDaemon::latestLogCursor() const { return impl_->core->api.logs().latest(); }

// Only the host name varies; target, source and matched rule are fixed texts, and the table
// supplies the ID.
std::string SimDaemon::openConnection(const std::string& hostname) {
  ForwardSession s;
  s.hostname = hostname;
  s.target = "93.184.216.34:443";
  s.sourceAddress = "127.0.0.1:45678";
  s.matchedRules.emplace_back("github", "GitHub");
  return impl_->core->api.connections().open(std::move(s));
}

bool SimDaemon::addConnectionTraffic(const std::string& id, uint64_t up, uint64_t down) {
  return impl_->core->api.connections().addTraffic(id, up, down);
}

bool SimDaemon::closeConnection(const std::string& id) { return impl_->core->api.connections().close(id).has_value(); }
void SimDaemon::changeConnectionEpoch() { impl_->core->api.connections().changeEpoch(); }
std::string SimDaemon::connectionEpoch() const { return impl_->core->api.connections().totals().epoch; }
void SimDaemon::setUntrackedActive(uint64_t count) { impl_->core->api.connections().setUntrackedActive(count); }

void SimDaemon::setTraffic(double logsPerSecond, size_t activeConnections, double updatesPerSecond) {
  // Keeps a late call from giving new work to the generator that stop() has already stopped.
  if (impl_->stopped) return;
  impl_->core->generator.set(TrafficSettings{logsPerSecond, activeConnections, updatesPerSecond});
}

void SimDaemon::setStreamFault(const std::string& stream, StreamFault fault) {
  impl_->core->api.streamFaults().set(stream, fault);
}

void SimDaemon::clearStreamFaults() { impl_->core->api.streamFaults().clear(); }

int SimDaemon::openStreams(const std::string& stream) const {
  return impl_->core->api.streamFaults().openCount(stream);
}

void SimDaemon::setHeartbeatInterval(std::chrono::milliseconds interval) {
  // Zero and negative intervals become 1 ms.
  impl_->core->api.setHeartbeatMs(static_cast<int>(std::max<int64_t>(1, interval.count())));
}

void SimDaemon::onStopRequested(std::function<void()> fn) {
  Impl& d = *impl_;
  bool already = false;
  {
    // Storing the handler and reading the flag under one lock means no request is missed: it
    // either finds the new handler or is seen here as already made.
    std::lock_guard lock(d.stopMu);
    d.stopHandler = fn;
    already = d.stopRequested;
  }
  // Called on the caller's own thread with the lock released. An empty `fn` just removes the
  // handler.
  if (already && fn) fn();
}

}  // namespace nbr::simdaemon
