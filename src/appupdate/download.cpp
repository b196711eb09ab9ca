/*
 * Fetches an update package over HTTP, checks it against the size and SHA-256 of its release, and
 * stores it in the download folder under a free name. Download() validates its input, opens a
 * temporary file and hands a Job to downloadVerified(), which probes for range support, then fills
 * the file through parallel ranges or one stream and reads it back to verify it. Both paths run
 * their requests through perform(), whose callbacks fill an Attempt that the retry loops then
 * judge. Range workers share one file descriptor, one ProgressReporter, one DialPlan and a context
 * that the first failure cancels. The temporary file gets its final name only after verification,
 * sync and close have succeeded.
 */
#include "appupdate/download.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "appupdate/host_lookup.h"
#include "appupdate/text.h"
#include "common/sha256.h"
#include "proxyenv/curl_handles.h"
#include "proxyenv/environment.h"
#include "proxyenv/redact.h"

namespace nbr::appupdate {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using common::ContextPtr;
using common::Error;
using common::fail;
using common::Result;
using common::Status;

// Caps both the usable addresses of one lookup and the addresses a DialPlan remembers. The list
// merged by DialPlan::addresses() can be longer: 8 fresh ones plus remembered ones not among them.
constexpr size_t MaxAddresses = 8;
constexpr int RangeWorkers = 4;
// Doubles as a signal: downloadVerified() compares an error's text with this string to decide on
// the single stream, so errors carrying it must not be wrapped on the way up.
constexpr std::string_view NoRangeSupport = "更新服务器不支持并发分片下载";
constexpr std::string_view WriteFailed = "写入更新包失败";

using proxyenv::CurlDeleter;
using proxyenv::SlistDeleter;
using proxyenv::UrlDeleter;
using proxyenv::Waker;

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// ---- progress ----

// Reports at creation, then whenever the interval has passed since the last report, and once at
// the end. Several workers feed one reporter; the callback is called outside the lock.
class ProgressReporter {
 public:
  // Keeps a reference to `fn`, so the callback must outlive the reporter. The first report goes
  // out from here, before another thread can know the object.
  ProgressReporter(int64_t total, const ProgressFn& fn, std::chrono::milliseconds interval)
      : total_(total), fn_(fn), interval_(interval) {
    lastReported_ = Clock::now();
    emit(snapshot(lastReported_));
  }

  void add(int64_t n) {
    std::optional<DownloadProgress> p;
    {
      // The lock covers just the counting and the snapshot. Since emit() runs after it is
      // released, the callback may be entered by several workers at once, and reports may arrive
      // slightly out of order.
      std::lock_guard lock(mu_);
      downloaded_ += n;
      auto now = Clock::now();
      if (now - lastReported_ >= interval_) p = snapshot(now);
    }
    emit(p);
  }

  void finish() {
    std::optional<DownloadProgress> p;
    {
      std::lock_guard lock(mu_);
      // Skips the closing report when the last one already showed this byte count, so the same
      // figure isn't sent twice.
      if (downloaded_ != lastBytes_) p = snapshot(Clock::now());
    }
    emit(p);
  }

 private:
  // Under the lock: the report for now, remembered as the last one.
  DownloadProgress snapshot(Clock::time_point now) {
    auto elapsed = std::chrono::duration<double>(now - lastReported_).count();
    int64_t fresh = downloaded_ - lastBytes_;
    // The rate covers the time since the previous report, not the whole transfer: 3,000,000 bytes
    // in 0.5 s give 6,000,000 per second. With no new bytes or no elapsed time the previous rate
    // is kept.
    if (fresh > 0 && elapsed > 0) lastRate_ = static_cast<int64_t>(static_cast<double>(fresh) / elapsed);
    DownloadProgress p;
    p.downloadedBytes = downloaded_;
    p.totalBytes = total_;
    p.bytesPerSecond = lastRate_;
    // A total of zero or less gives 0 percent rather than a division by zero, and the cap at 100
    // holds even if more bytes are counted than were declared.
    p.percent =
        total_ > 0 ? std::min(100.0, static_cast<double>(downloaded_) * 100.0 / static_cast<double>(total_)) : 0;
    lastBytes_ = downloaded_;
    lastReported_ = now;
    return p;
  }

  void emit(const std::optional<DownloadProgress>& p) {
    if (p && fn_) fn_(*p);
  }

  std::mutex mu_;
  int64_t total_;
  int64_t downloaded_ = 0;
  int64_t lastBytes_ = 0;
  int64_t lastRate_ = 0;
  Clock::time_point lastReported_;
  const ProgressFn& fn_;
  std::chrono::milliseconds interval_;
};

// ---- one HTTP attempt ----

struct SpeedPolicy {
  // A zero here switches the whole monitor off. The slow check also needs both `minBytesRate` and
  // `lowDuration`, the idle check just `idleDuration`.
  std::chrono::milliseconds checkInterval{0};
  int64_t minBytesRate = 0;
  std::chrono::milliseconds lowDuration{0};
  std::chrono::milliseconds idleDuration{0};
};

// Why perform() itself gave up on a transfer. curl hasn't reported an end in that case, so `code`
// can still be CURLE_OK, and callers have to look at the cut as well before they count an attempt
// as a success.
enum class Cut { None, Idle, Slow, HeaderTimeout };

// One request and its outcome. The callbacks run on the thread that called perform(), while it is
// inside curl_multi_perform(), so what they capture must live until perform() returns. Reusing an
// object for another dial is done only while no connection was made, since the outcome fields
// aren't reset.
struct Attempt {
  // Inputs.
  std::string url;
  std::string range;    // "0-0" and the like; none when empty
  std::string resolve;  // CURLOPT_RESOLVE entry; none when empty
  // Asked once, when the first body bytes arrive or, for an answer without a body, after the
  // transfer loop. A false result sets `rejected`.
  std::function<bool(long status, const std::string& contentRange)> accept;
  // Receives accepted body bytes; returns false to stop (it sets its own error).
  std::function<bool(const char*, size_t)> sink;
  SpeedPolicy speed;

  // Outcome.
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string statusLine;
  std::string contentRange;
  bool headersDone = false;
  bool finished = false;  // the transfer ran to its end (not stopped by the caller or a cut)
  bool rejected = false;  // the answer was not accepted; its body was dropped
  bool sinkStopped = false;
  // Grows after the sink has returned true, so inside the sink it is still the offset of the
  // current piece within this answer.
  int64_t received = 0;
  Cut cut = Cut::None;
  std::string primaryIP;
  // True once a TCP connection was made, even if TLS or the request failed later. downloadRange()
  // uses it to tell an unreachable address from a transfer that broke.
  bool connected = false;
  std::string errorText;
};

// Called by curl once per header line, the blank closing line included. It keeps the status text
// and Content-Range of the latest answer: "HTTP/1.1 206 Partial Content" is stored as "206 Partial
// Content".
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Attempt*>(user);
  std::string_view line(data, size * count);
  std::string_view trimmed = trimSpace(line);
  if (line.starts_with("HTTP/")) {
    size_t space = trimmed.find(' ');
    a->statusLine = space == std::string_view::npos ? std::string() : std::string(trimSpace(trimmed.substr(space + 1)));
    // A new status line starts a new answer, so what an interim one left behind is dropped and the
    // header timeout in perform() applies again.
    a->contentRange.clear();
    a->headersDone = false;
  } else if (trimmed.empty()) {
    // Interim answers (100 Continue) are followed by the real one.
    if (!a->statusLine.starts_with("1")) a->headersDone = true;
  } else {
    size_t colon = trimmed.find(':');
    if (colon != std::string_view::npos && asciiLower(trimmed.substr(0, colon)) == "content-range") {
      a->contentRange = std::string(trimSpace(trimmed.substr(colon + 1)));
    }
  }
  return size * count;
}

// Decides on the first piece whether the body is wanted, then passes each piece to the sink.
// Returning 0 makes curl end the transfer with a write error, so callers check `rejected` and
// their own sink flags before they read anything into `code`.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Attempt*>(user);
  size_t n = size * count;
  if (a->received == 0 && !a->rejected && a->status == 0) {
    a->headersDone = true;
    std::string_view s = a->statusLine;
    // The number comes from the stored status line, whose first three characters are the code:
    // "206 Partial Content" gives 206. A line shorter than that gives 0.
    a->status = s.size() >= 3 ? std::atol(std::string(s.substr(0, 3)).c_str()) : 0;
    if (!a->accept(a->status, a->contentRange)) a->rejected = true;
  }
  if (a->rejected) return 0;
  if (!a->sink(data, n)) {
    a->sinkStopped = true;
    return 0;
  }
  a->received += static_cast<int64_t>(n);
  return n;
}

// Watches the bytes of an attempt: cuts it when nothing arrives for the idle duration, or when
// the rate stays below the minimum for the low-rate duration.
class SpeedMonitor {
 public:
  // The first tick lies one interval after the start, so an attempt isn't judged on its opening
  // moment.
  SpeedMonitor(const SpeedPolicy& p, Clock::time_point start) : p_(p), last_(start), next_(start + p.checkInterval) {}

  bool active() const {
    return p_.checkInterval.count() > 0 &&
           ((p_.lowDuration.count() > 0 && p_.minBytesRate > 0) || p_.idleDuration.count() > 0);
  }
  Clock::time_point nextTick() const { return next_; }

  // Takes the bytes received so far and compares them with the previous call. Idle and slow times
  // add up over successive checks and one good check resets them: with a 1 s interval and a 10 s
  // low duration, ten slow checks in a row are needed for a cut.
  Cut observe(Clock::time_point now, int64_t count) {
    next_ = now + p_.checkInterval;
    auto d = now - last_;
    if (d <= Clock::duration::zero()) return Cut::None;
    int64_t fresh = count - lastCount_;
    // Time is added as actually elapsed, not as the nominal interval, so a late tick counts in
    // full.
    idle_ = fresh <= 0 ? idle_ + d : Clock::duration::zero();
    if (p_.lowDuration.count() > 0 && p_.minBytesRate > 0) {
      auto rate = static_cast<int64_t>(static_cast<double>(fresh) / std::chrono::duration<double>(d).count());
      slow_ = rate < p_.minBytesRate ? slow_ + d : Clock::duration::zero();
    }
    last_ = now;
    lastCount_ = count;
    // Idle is tested before slow. A transfer that has stopped altogether also has a rate of zero,
    // and when both limits are reached together the more exact reason is given.
    if (p_.idleDuration.count() > 0 && idle_ >= p_.idleDuration) return Cut::Idle;
    if (p_.lowDuration.count() > 0 && p_.minBytesRate > 0 && slow_ >= p_.lowDuration) return Cut::Slow;
    return Cut::None;
  }

 private:
  SpeedPolicy p_;
  Clock::time_point last_;
  Clock::time_point next_;
  int64_t lastCount_ = 0;
  Clock::duration idle_{};
  Clock::duration slow_{};
};

void globalInit() {
  // Range workers reach this from several threads; call_once makes the late ones wait until the
  // initialisation is complete.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Runs one GET on a fresh connection until it ends, the caller's context ends, the answer's
// headers take too long or the speed monitor cuts it.
void perform(const ContextPtr& ctx, const proxyenv::HTTPClient& client, const DownloadTuning& tuning, Attempt& a) {
  globalInit();
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) {
    a.code = CURLE_FAILED_INIT;
    a.errorText = "HTTP client unavailable";
    return;
  }
  CURL* e = h.get();
  // Asks for the plain bytes. Offsets, sizes and the hash all refer to the package as stored, and
  // a compressed answer would match none of them.
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Accept-Encoding: identity"));
  std::string rangeHeader = "Range: bytes=" + a.range;
  if (!a.range.empty()) headers.reset(curl_slist_append(headers.release(), rangeHeader.c_str()));
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  if (!a.resolve.empty()) resolve.reset(curl_slist_append(nullptr, a.resolve.c_str()));

  curl_easy_setopt(e, CURLOPT_URL, a.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects aren't followed. A 3xx answer comes back as a status that the `accept` functions
  // here refuse.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Keeps curl from using signals for its timeouts, which wouldn't work with transfers running on
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Every attempt dials anew, so a retry can land on another address.
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  // The connection is closed after this request, the counterpart of the fresh connect: each
  // attempt owns its connection.
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  // Behind a tunnelling proxy, curl would otherwise pass the proxy's CONNECT answer to onHeader(),
  // where its status could be taken for the server's.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(tuning.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
  if (!client.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, client.caFile.c_str());
    // Clearing the directory as well makes the given file the one source of CA certificates,
    // instead of an addition to the system's directory.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
  // The proxy text is kept because the error message at the end needs it for redaction.
  const std::string proxy = proxyenv::applyProxy(
      e, client.policy.get(), client.proxyConfig ? *client.proxyConfig : proxyenv::startupProxyConfig(), a.url);

  CURLM* multi = curl_multi_init();
  if (!multi) {
    a.code = CURLE_FAILED_INIT;
    a.errorText = "HTTP client unavailable";
    return;
  }
  curl_multi_add_handle(multi, e);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  // Lets a cancellation interrupt curl_multi_poll() at once instead of after its timeout. The
  // callback holds its own reference to the waker, so the waker outlives this function if the
  // callback is still around.
  auto registration = ctx->onDone([waker] { waker->wake(); });
  const auto start = Clock::now();
  std::optional<SpeedMonitor> monitor;
  bool finished = false;
  // Four ways out: curl reports the end, the context ends, a cut is set, or curl_multi_perform()
  // fails. Only the first sets `finished`, which is how callers tell a stopped attempt from a
  // completed one.
  while (!finished && !ctx->done() && a.cut == Cut::None) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      a.code = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        a.code = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    auto now = Clock::now();
    Clock::time_point wakeAt = now + std::chrono::seconds(1);
    if (!a.headersDone) {
      // Counted from the start of the attempt, so connecting, the TLS handshake and waiting for
      // the answer all draw on the same allowance.
      if (now - start >= tuning.headerTimeout) {
        a.cut = Cut::HeaderTimeout;
        break;
      }
      wakeAt = std::min(wakeAt, start + tuning.headerTimeout);
    } else {
      // The monitor is created once the headers are complete, so the wait for the answer isn't
      // counted as idle or slow time. An inactive policy drops it again.
      if (!monitor) {
        monitor.emplace(a.speed, now);
        if (!monitor->active()) monitor.reset();
      }
      if (monitor) {
        if (now >= monitor->nextTick()) a.cut = monitor->observe(now, a.received);
        if (a.cut != Cut::None) break;
        wakeAt = std::min(wakeAt, monitor->nextTick());
      }
    }
    // Poll until the nearest deadline, at most 1 s. The lower bound of 1 ms keeps a deadline that
    // is already due from turning this into a busy loop.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count();
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<int64_t>(wait, 1, 1000)), nullptr);
  }
  // Has to come before curl_multi_cleanup(): a cancellation on another thread could otherwise wake
  // a handle that no longer exists.
  waker->clear();
  registration.release();
  a.finished = finished;
  char* ip = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) a.primaryIP = ip;
  curl_off_t connectTime = 0;
  curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connectTime);
  a.connected = connectTime > 0 || a.headersDone;
  // An answer without a body never reaches onBody(), so its status is fetched and judged here.
  // Without this an empty error answer would look like a successful, empty download.
  if (a.status == 0 && a.headersDone) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    a.status = code;
    if (!a.rejected && !a.accept(a.status, a.contentRange)) a.rejected = true;
  }
  curl_multi_remove_handle(multi, e);
  curl_multi_cleanup(multi);
  if (a.code != CURLE_OK && a.errorText.empty()) {
    // libcurl names the proxy, password included, in some of its texts.
    a.errorText = proxyenv::redactCredentials(errbuf[0] ? errbuf : curl_easy_strerror(a.code), proxy);
  }
}

// Statuses worth another try: a 503 is retried after a pause, while a 404 ends the download at
// once.
bool retryableStatus(long s) { return s == 408 || s == 429 || (s >= 500 && s <= 599); }

// The answer must name exactly the requested bytes and the declared total, such as "bytes
// 0-0/5000" for the probe of a 5000-byte package. A different total means another file, and an
// unknown one ("*") is refused too.
bool sameContentRange(const std::string& got, int64_t first, int64_t last, int64_t total) {
  return asciiLower(trimSpace(got)) == fmt::format("bytes {}-{}/{}", first, last, total);
}

// Waits `d` unless the context ends first; true when it ended.
bool sleepUnlessDone(const ContextPtr& ctx, std::chrono::milliseconds d) { return ctx->waitFor(d); }

Error endedError(const ContextPtr& ctx) { return ctx->err().value_or(Error::canceled()); }

// Writes at a fixed offset without moving the descriptor's file position, which is why several
// workers can share one descriptor. Short writes go on with the rest and interrupted ones are
// repeated.
Status pwriteAll(int fd, const char* data, size_t n, int64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, WriteFailed));
    }
    data += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  return {};
}

// Starts the disk write-out of what one writer has written, a few MiB at a time, so the flush
// at the end finds little left to write. Failures show up in that flush.
class WriteBehind {
 public:
  WriteBehind(int fd, int64_t from) : fd_(fd), from_(from) {}
  // `end` is the absolute file offset up to which this writer has written without gaps. Nothing
  // happens until 4 MiB (4,194,304 bytes) have gathered since the last step, then that whole
  // stretch is handed to the kernel.
  void wrote(int64_t end) {
    if (end - from_ < kStep) return;
    ::sync_file_range(fd_, from_, end - from_, SYNC_FILE_RANGE_WRITE);
    from_ = end;
  }

 private:
  static constexpr int64_t kStep = 4 << 20;
  int fd_;
  int64_t from_;
};

// ---- addresses ----

struct Target {
  std::string host;  // without brackets
  std::string port;
};

// Splits a URL into the host and port to dial. Just the emptiness of `defaultScheme` matters: when
// it is set, curl may guess a missing scheme, as for a proxy given as plain "host:port".
std::optional<Target> targetOf(const std::string& url, const std::string& defaultScheme) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  unsigned flags = defaultScheme.empty() ? 0 : CURLU_GUESS_SCHEME;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  char* port = nullptr;
  char* scheme = nullptr;
  std::optional<Target> t;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    std::string p;
    if (curl_url_get(u.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK) {
      p = port;
    } else {
      std::string s = asciiLower(scheme);
      // Without an explicit port the scheme decides: http 80, https 443, the socks5 forms 1080.
      // Other schemes leave the port empty and so give no target.
      p = s == "http" ? "80" : s == "https" ? "443" : (s == "socks5" || s == "socks5h") ? "1080" : "";
    }
    std::string h = host;
    // curl returns an IPv6 host in brackets, but canonicalIP() can parse it only without them.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (!h.empty() && !p.empty()) t = Target{h, p};
  }
  // The strings belong to curl and are freed on each way through; curl_free() accepts the null
  // pointers left by a failed step.
  curl_free(host);
  curl_free(port);
  curl_free(scheme);
  return t;
}

// The address in canonical form, or "" when it is not a usable IP address.
std::string canonicalIP(const std::string& text) {
  in6_addr a6{};
  in_addr a4{};
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    if (a4.s_addr == 0) return {};
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
    return buf;
  }
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_UNSPECIFIED(&a6)) return {};
    // An IPv4 address in IPv6 form is reduced to plain IPv4, so both spellings compare equal when
    // duplicates are removed.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      std::memcpy(&a4, &a6.s6_addr[12], 4);
      inet_ntop(AF_INET, &a4, buf, sizeof buf);
      return buf;
    }
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    return buf;
  }
  return {};
}

// The plan of one ranged download: whom it dials (the server or the proxy) and how it finds the
// addresses.
struct RangePlan {
  Target target;
  DialPlan plan;
  std::function<std::vector<std::string>()> resolve;
};

// Returns null when the URL or the proxy can't be split into host and port. The workers then leave
// address choice to curl and get a smaller retry budget.
std::unique_ptr<RangePlan> newRangePlan(const proxyenv::HTTPClient& client, const DownloadTuning& tuning,
                                        const std::string& url) {
  std::optional<Target> target = targetOf(url, "");
  if (!target) return nullptr;
  // Through a proxy the connections go to the proxy, so its addresses are the ones to rotate.
  const proxyenv::ProxyConfig& config = client.proxyConfig ? *client.proxyConfig : proxyenv::startupProxyConfig();
  if (client.policy && client.policy->Use()) {
    std::string proxy = proxyenv::proxyFor(config, url);
    if (!proxy.empty()) {
      target = targetOf(proxy, "http");
      if (!target) return nullptr;
    }
  }
  auto p = std::make_unique<RangePlan>();
  p->target = *target;
  std::string host = target->host;
  // The pinned address belongs to the release's host. When the target has become a proxy with
  // another host, the pin must not apply to it.
  bool viaPin = !client.pinnedAddress.empty() && host == targetOf(url, "")->host;
  auto lookup = tuning.lookup;
  std::string pinned = client.pinnedAddress;
  // Run anew for each attempt, so changed DNS answers are picked up during a long download. The
  // order is: literal address, injected lookup, pinned address, name server, and the system
  // resolver if that yields nothing. It captures copies and doesn't depend on the arguments'
  // lifetime.
  p->resolve = [host, lookup, viaPin, pinned]() {
    std::vector<std::string> raw;
    if (std::string literal = canonicalIP(host); !literal.empty()) {
      raw = {literal};
    } else if (lookup) {
      raw = lookup(host);
    } else if (viaPin) {
      raw = {pinned};
    } else {
      raw = NameServerLookup(host);
      if (raw.empty()) raw = SystemLookup(host);
    }
    std::vector<std::string> out;
    for (const std::string& r : raw) {
      std::string ip = canonicalIP(r);
      if (ip.empty() || std::find(out.begin(), out.end(), ip) != out.end()) continue;
      out.push_back(ip);
      if (out.size() == MaxAddresses) break;
    }
    return out;
  };
  return p;
}

// Builds a "host:port:address" entry for curl. An IPv6 address has colons of its own and is
// bracketed to keep it apart from the separators.
std::string resolveEntry(const Target& t, const std::string& address) {
  bool v6 = address.find(':') != std::string::npos;
  return fmt::format("{}:{}:{}", t.host, t.port, v6 ? "[" + address + "]" : address);
}

// ---- the transfers ----

struct Job {
  // Mostly references to the arguments of Download(), so a Job must not outlive that call. The
  // descriptor is borrowed; Download() closes it.
  const ContextPtr& ctx;
  const proxyenv::HTTPClient& client;
  const DownloadTuning& tuning;
  const Release& release;
  int64_t maxSize;
  int fd;
  const ProgressFn& progress;
  std::string resolve;  // pins the server's host for the probe and the single stream; may be empty
};

// Requests the first byte alone and wants a 206 with the matching Content-Range. A refused answer
// gives false, a transport failure an error. downloadVerified() goes on to the single stream in
// both cases, unless the caller's context has ended.
Result<bool> supportsRanges(const Job& job) {
  // Limits the probe as a whole to 20 seconds, so a server that stalls on it doesn't hold up the
  // single stream for longer.
  auto ctx = common::Context::withTimeout(job.ctx, std::chrono::seconds(20));
  Attempt a;
  a.url = job.release.URL;
  a.range = "0-0";
  a.resolve = job.resolve;
  a.accept = [&](long status, const std::string& cr) {
    return status == 206 && sameContentRange(cr, 0, 0, job.release.Size);
  };
  int64_t got = 0;
  a.sink = [&](const char*, size_t n) {
    got += static_cast<int64_t>(n);
    // One byte was asked for. A body that runs past two bytes is stopped, and the answer then
    // counts as no range support.
    return got <= 2;
  };
  perform(ctx, job.client, job.tuning, a);
  if (a.rejected) return false;
  if (a.code != CURLE_OK && !a.sinkStopped) {
    if (auto why = ctx->err()) return fail(*why);
    return fail(a.errorText);
  }
  return a.headersDone && !a.sinkStopped;
}

// Loads the package in one request and starts from byte 0 on each retry. There is no limit on
// attempts: it goes on until it succeeds, meets a final error or the context ends. The pause grows
// over the first three failures, from one to three times `retryBase`.
Status downloadSingle(const Job& job) {
  const auto& t = job.tuning;
  // No minimum rate here: a slow stream has no other range to lean on and would lose all its
  // progress, so only complete silence cuts it.
  SpeedPolicy policy{t.checkInterval, 0, std::chrono::milliseconds(0), t.idleDuration};
  std::optional<Error> last;
  for (int attempt = 1;; ++attempt) {
    // Drops what an earlier attempt or the range workers left, since a shorter new body would
    // otherwise keep old bytes behind its end.
    if (::ftruncate(job.fd, 0) != 0) return fail(Error::fromErrno(errno, "调整更新包临时文件"));
    Attempt a;
    a.url = job.release.URL;
    a.resolve = job.resolve;
    a.speed = policy;
    a.accept = [](long status, const std::string&) { return status >= 200 && status <= 299; };
    // Created with the first accepted bytes, so a refused answer reports no progress, and a retry
    // starts counting from zero again.
    std::optional<ProgressReporter> reporter;
    std::optional<Error> writeError;
    bool overLimit = false;
    WriteBehind writeBehind(job.fd, 0);
    // A byte past the declared size already fails the download: no more is written to disk.
    const int64_t limit = job.release.Size > 0 ? std::min(job.release.Size, job.maxSize) : job.maxSize;
    a.sink = [&](const char* data, size_t n) {
      if (!reporter) reporter.emplace(job.release.Size, job.progress, t.progressInterval);
      int64_t room = limit - a.received;
      if (static_cast<int64_t>(n) > room) {
        overLimit = true;
        return false;
      }
      if (auto w = pwriteAll(job.fd, data, n, a.received); !w) {
        writeError = w.error();
        return false;
      }
      writeBehind.wrote(a.received + static_cast<int64_t>(n));
      reporter->add(static_cast<int64_t>(n));
      return true;
    };
    perform(job.ctx, job.client, t, a);
    if (reporter) reporter->finish();
    // Too much data and a failing disk are final, as another attempt would meet them again. Both
    // show up as a curl write error, so they have to be sorted out before `code` is looked at.
    if (overLimit) return fail("内容超过大小限制");
    if (writeError) return fail(*writeError);
    bool accepted = a.headersDone && !a.rejected;
    if (!a.finished && a.cut == Cut::None && job.ctx->done()) {
      // Stopped by the caller: the failure to report is the last one that ran to its end.
      if (!last) last = endedError(job.ctx);
    } else if (accepted && a.code == CURLE_OK && a.cut == Cut::None) {
      // A clean end of the transfer isn't enough when a size is declared; a shorter body is
      // recorded as an error and tried again.
      if (job.release.Size <= 0 || a.received == job.release.Size) return {};
      last = Error::make(fmt::format("更新包大小不匹配：得到 {}，期望 {}", a.received, job.release.Size));
    } else if (job.ctx->done()) {
      last = a.errorText.empty() ? endedError(job.ctx) : Error::make(a.errorText);
    } else if (a.rejected) {
      Error e = Error::make("更新包 HTTP 状态异常: " + a.statusLine);
      if (!retryableStatus(a.status)) return fail(e);
      last = e;
    } else if (a.cut == Cut::Idle) {
      last = Error::make("更新包单流下载持续 " + formatDuration(t.idleDuration) + " 没有收到数据");
    } else if (a.cut == Cut::HeaderTimeout) {
      last = Error::deadlineExceeded().replaceText("等待更新服务器响应超时");
    } else {
      last = Error::make(a.errorText.empty() ? "unexpected EOF" : a.errorText);
    }
    // Either the context is over already or it ends during the pause. The result then joins the
    // reason for ending with the last real failure.
    if (job.ctx->done() || sleepUnlessDone(job.ctx, t.retryBase * std::min(attempt, 3))) {
      return fail(Error::join({endedError(job.ctx), *last}).wrap("更新包单流下载失败"));
    }
  }
}

struct RangeShared {
  const Job& job;
  RangePlan* plan;
  ProgressReporter& reporter;
  ContextPtr ctx;  // ends when the first worker fails
};

// Loads one range, `lastByte` included, and resumes after a broken attempt where the data stopped.
// `next` is the first byte still needed: if range 0-999 breaks after 400 bytes, the next request
// asks for 400-999.
Status downloadRange(RangeShared& s, size_t worker, int64_t first, int64_t lastByte) {
  const auto& t = s.job.tuning;
  // The number of attempts that enforce the minimum rate, not a limit on attempts. A plan earns
  // more of them because each reconnect can move to another address.
  const int budget = s.plan ? 16 : 3;
  const SpeedPolicy ranged{t.checkInterval, t.minBytesRate, t.lowDuration, t.idleDuration};
  const SpeedPolicy idleOnly{t.checkInterval, 0, std::chrono::milliseconds(0), t.idleDuration};
  int64_t next = first;
  std::optional<Error> last;
  auto failed = [&](Error e) { return fail(e.wrap(fmt::format("更新包分片 {}-{} 下载失败", first, lastByte))); };
  for (int attempt = 1;; ++attempt) {
    if (next > lastByte) return failed(last.value_or(Error::make("unexpected EOF")));
    const int64_t remaining = lastByte - next + 1;
    std::optional<Error> writeError;
    bool overLimit = false;
    bool wholeAs200 = false;
    Attempt a;
    a.url = s.job.release.URL;
    a.range = fmt::format("{}-{}", next, lastByte);
    // Past the budget a slow connection is put up with and just silence cuts it, so a link that is
    // slow everywhere can still finish.
    a.speed = attempt <= budget ? ranged : idleOnly;
    a.accept = [&](long status, const std::string& cr) {
      return status == 206 && sameContentRange(cr, next, lastByte, s.job.release.Size);
    };
    WriteBehind writeBehind(s.job.fd, next);
    a.sink = [&](const char* data, size_t n) {
      // The limit is checked before writing, so nothing lands in a neighbour's range.
      int64_t room = remaining - a.received;
      // Cuts the piece at the end of the range: with 100 bytes of room and 300 arriving, 100 are
      // written and the attempt then stops as over the limit.
      size_t take = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(n)));
      if (take > 0) {
        if (auto w = pwriteAll(s.job.fd, data, take, next + a.received); !w) {
          writeError = w.error();
          return false;
        }
        writeBehind.wrote(next + a.received + static_cast<int64_t>(take));
        s.reporter.add(static_cast<int64_t>(take));
      }
      if (take < n) {
        overLimit = true;
        return false;
      }
      return true;
    };
    // Each attempt dials through the plan: an address per try, the next one when it fails.
    std::vector<std::string> list = s.plan ? s.plan->plan.addresses(s.plan->resolve()) : std::vector<std::string>{};
    // Starts empty for each attempt, so an address that couldn't be reached in one attempt may be
    // tried again in the next.
    std::vector<std::string> tried;
    std::vector<Error> dialErrors;
    for (;;) {
      DialPlan::Lease lease;
      if (!list.empty()) {
        lease = s.plan->plan.reserve(worker, list, tried);
        // Every address in the list has been tried in this attempt; the collected dial errors are
        // reported below.
        if (lease.address.empty()) break;
        tried.push_back(lease.address);
        a.resolve = resolveEntry(s.plan->target, lease.address);
      }
      perform(s.ctx, s.job.client, t, a);
      // Given back right after the transfer, so the counts that reserve() compares cover running
      // transfers only.
      if (lease.release) lease.release();
      if (!list.empty() && a.connected) s.plan->plan.connected(worker, lease.address);
      if (list.empty() || a.connected || s.ctx->done()) break;
      dialErrors.push_back(Error::make(lease.address + ": " + a.errorText));
      // perform() leaves an existing text alone, so without this the next address would be
      // reported with the error of the previous one.
      a.errorText.clear();
    }
    if (!list.empty() && !a.connected && !s.ctx->done() && !dialErrors.empty()) {
      last = Error::join(dialErrors).wrap("连接更新地址失败");
    } else if (overLimit) {
      return failed(Error::make("更新包分片超过声明大小"));
    } else if (writeError) {
      return failed(*writeError);
    } else if (a.rejected) {
      if (a.status == 200) wholeAs200 = true;
      Error e = Error::make("更新包分片 HTTP 状态异常: " + a.statusLine);
      // A 200 means the server ignored the range and is sending the whole file. This error skips
      // failed(), whose wrapping would change the text that downloadVerified() compares.
      if (wholeAs200) return fail(Error::make(std::string(NoRangeSupport)));
      if (!retryableStatus(a.status)) return failed(e);
      last = e;
    } else {
      // Bytes already written are kept whatever ended the attempt, as they came from an answer
      // with the right Content-Range.
      next += a.received;
      if (a.code == CURLE_OK && a.received == remaining && a.cut == Cut::None) return {};
      if (a.cut == Cut::Slow) {
        last = Error::make(fmt::format("更新包分片持续下载过慢：低于 {} KiB/s 持续 {}，将重连其他 IP",
                                       t.minBytesRate / 1024, formatDuration(t.lowDuration)));
      } else if (a.cut == Cut::Idle) {
        last = Error::make("更新包分片长时间没有收到数据：持续 " + formatDuration(t.idleDuration) + "，将重连其他 IP");
      } else if (a.cut == Cut::HeaderTimeout) {
        last = Error::deadlineExceeded().replaceText("等待更新服务器响应超时");
      } else {
        std::vector<Error> all;
        if (!a.errorText.empty()) all.push_back(Error::make(a.errorText));
        all.push_back(Error::make("unexpected EOF"));
        last = Error::join(std::move(all));
      }
    }
    // The context here is the workers' shared one, so a failure in another range also ends this
    // wait. The pause grows with the attempt number up to `budget` times `retryBase`.
    if (s.ctx->done() || sleepUnlessDone(s.ctx, t.retryBase * std::min(attempt, budget))) {
      return failed(Error::join({endedError(s.ctx), *last}));
    }
  }
}

Status downloadRanges(const Job& job, ProgressReporter& reporter) {
  const int64_t size = job.release.Size;
  const int workers = static_cast<int>(std::min<int64_t>(size, RangeWorkers));
  // A package of fewer than two bytes can't be split; this error sends it to the single stream.
  if (workers < 2) return fail(Error::make(std::string(NoRangeSupport)));
  std::unique_ptr<RangePlan> plan = newRangePlan(job.client, job.tuning, job.release.URL);
  RangeShared shared{job, plan.get(), reporter, common::Context::withCancel(job.ctx)};
  // Rounded up so the workers cover the whole file. For 10 bytes and 4 workers the chunk is 3,
  // giving 0-2, 3-5, 6-8 and 9-9.
  const int64_t chunk = (size + workers - 1) / workers;
  std::mutex mu;
  std::optional<Error> first;
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    int64_t from = chunk * i;
    int64_t to = std::min(chunk * (i + 1) - 1, size - 1);
    // Rounding can leave the last worker nothing to do: 5 bytes give a chunk of 2, so the fourth
    // range would start at 6, past the end.
    if (from > to) continue;
    threads.emplace_back([&, i, from, to] {
      Status st = downloadRange(shared, static_cast<size_t>(i), from, to);
      if (!st) {
        std::lock_guard lock(mu);
        // Just the first failure is kept. Cancelling the shared context makes the other workers
        // fail in turn, and their errors would hide the cause.
        if (!first) {
          first = st.error();
          shared.ctx->cancel();
        }
      }
    });
  }
  // The threads refer to locals of this function, so they must all end before it returns. After
  // that `first` can be read without the lock.
  for (auto& th : threads) th.join();
  if (first) return fail(*first);
  return {};
}

// Reads the package back from the file instead of hashing it on arrival, because ranges arrive out
// of order. It also covers what was really stored, such as a gap left between ranges.
Status verify(const Job& job) {
  common::Sha256 hash;
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::pread(job.fd, buf.data(), buf.size(), total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "读取更新包"));
    }
    if (n == 0) break;
    total += n;
    if (total > job.maxSize) return fail("内容超过大小限制");
    hash.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  if (total != job.release.Size) {
    return fail(fmt::format("更新包大小不匹配：得到 {}，期望 {}", total, job.release.Size));
  }
  if (hash.hexDigest() != asciiLower(job.release.SHA256)) return fail("更新包 SHA-256 不匹配");
  return {};
}

// Uses ranges from `rangeThreshold` upwards and the single stream otherwise. Of the range
// failures, just missing range support leads to the single stream; others are returned as they
// are. Both ways end in verify().
Status downloadVerified(const Job& job) {
  if (job.fd < 0) return fail("更新包临时文件不可用");
  if (job.release.Size >= job.tuning.rangeThreshold) {
    auto ranges = supportsRanges(job);
    if (!ranges && job.ctx->done()) return fail(endedError(job.ctx));
    if (ranges && *ranges) {
      // Gives the file its full length first, so workers can write at their offsets in any order.
      // The length therefore says nothing about completeness.
      if (::ftruncate(job.fd, job.release.Size) != 0) return fail(Error::fromErrno(errno, "调整更新包临时文件"));
      ProgressReporter reporter(job.release.Size, job.progress, job.tuning.progressInterval);
      Status st = downloadRanges(job, reporter);
      reporter.finish();
      if (st) return verify(job);
      if (st.error().text() != NoRangeSupport) return st;
    }
  }
  TRY(downloadSingle(job));
  return verify(job);
}

// Decodes once, from left to right: "a%20b.zip" becomes "a b.zip" and "%2541" becomes "%41". A
// percent sign without two hex digits after it is copied as it stands.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && isHex(s.substr(i + 1, 2))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string extensionOf(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Renames `from` to the first free name of "name", "stem (1).ext", … without replacing anything.
Result<std::string> renameNoReplace(const fs::path& dir, const std::string& name, const std::string& from) {
  const std::string ext = extensionOf(name);
  const std::string stem = name.substr(0, name.size() - ext.size());
  for (int i = 0; i < 10'000; ++i) {
    std::string candidate = i == 0 ? name : fmt::format("{} ({}){}", stem, i, ext);
    std::string to = (dir / candidate).string();
    // The kernel checks for an existing name and renames in one step. A separate check beforehand
    // would leave a moment in which another program could create the file.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    int err = errno;
    if (err == EEXIST) continue;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without the flag: a hard link fails the same way on an existing name.
      if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return to;
      }
      // This errno comes from link(), not from the rename above: a taken name moves on to the next
      // candidate, anything else is reported.
      if (errno == EEXIST) continue;
      err = errno;
    }
    return fail(Error::fromErrno(err, "rename").wrap("保存更新包"));
  }
  return fail("下载目录中同名更新包过多");
}

}  // namespace

// ---- public ----

std::string formatDuration(std::chrono::milliseconds d) {
  // Examples: 250 gives "250ms", 90,500 gives "1m30.5s" and 3,600,000 gives "1h0m0s".
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  ms = std::abs(ms);
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  int64_t h = ms / 3'600'000;
  int64_t m = ms / 60'000 % 60;
  int64_t s = ms / 1000 % 60;
  int64_t frac = ms % 1000;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac > 0) {
    // Padded to three digits before trailing zeros go: 5050 ms has a fraction of 50, which must
    // read "5.05s", not "5.5s".
    std::string f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

namespace {

// Unicode format characters (general category Cf): invisible, yet they reorder or hide what a
// terminal or a file manager shows (U+202E turns "gpj.zip" round).
constexpr std::pair<char32_t, char32_t> FormatCharacters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// A control character (C0, DEL or C1) or a format character; bytes that are not UTF-8 are
// taken one by one.
bool hasHiddenCharacter(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = b;
    // The lead byte gives the sequence length. A byte that can't lead a sequence counts as length
    // 1, so the loop moves on by at least one byte.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (len > 1 && i + len <= s.size()) {
      // Keeps the payload bits of the lead byte, to which each continuation byte adds six. E2 80
      // AE yields 2, then 0x80, then 0x202E.
      cp = b & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
          len = 1;
          cp = b;
          break;
        }
        cp = (cp << 6) | (c & 0x3F);
      }
    } else {
      len = 1;
    }
    // The C1 range counts only when it was decoded from a multi-byte sequence; in a single stray
    // byte such a value isn't a code point.
    if (cp < 0x20 || cp == 0x7F || (len > 1 && cp >= 0x80 && cp <= 0x9F)) return true;
    for (auto [first, last] : FormatCharacters) {
      if (cp >= first && cp <= last) return true;
    }
    i += len;
  }
  return false;
}

}  // namespace

// Takes the last path segment of the URL as the name for the saved file. The checks run after
// decoding, so a "%2F" hidden in the segment is seen as the slash it stands for.
Result<std::string> packageFileName(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  char* path = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_PATH, &path, 0) != CURLUE_OK) {
    return fail("更新包下载地址无效");
  }
  std::string p = path;
  curl_free(path);
  std::string segment = p.substr(p.rfind('/') + 1);
  std::string name = percentDecode(segment);
  bool bad = name.empty() || name == "." || name == ".." || name == "/" ||
             name.find_first_of("/\\:") != std::string::npos || hasHiddenCharacter(name);
  std::string ext = asciiLower(extensionOf(name));
  if (bad || (ext != ".zip" && ext != ".dmg" && ext != ".appimage")) return fail("更新包文件名无效");
  return name;
}

// Looks for XDG_DOWNLOAD_DIR in the user's user-dirs.dirs file and falls back to "Downloads" in
// the home folder. A missing file simply yields no lines. If several valid entries exist, the last
// one wins.
std::string userDownloadDir(const std::string& home, const std::string& configHome) {
  std::string fallback = (fs::path(home) / "Downloads").string();
  std::ifstream in(fs::path(configHome) / "user-dirs.dirs");
  std::string line;
  std::string found;
  size_t lines = 0;
  // The line limit bounds the work on a file that isn't what its name suggests.
  while (lines++ < 1000 && std::getline(in, line)) {
    std::string_view l = trimSpace(line);
    if (!l.starts_with("XDG_DOWNLOAD_DIR=")) continue;
    // 17 is the length of "XDG_DOWNLOAD_DIR=".
    l.remove_prefix(17);
    l = trimSpace(l);
    if (l.size() < 2 || l.front() != '"' || l.back() != '"') continue;
    std::string v(l.substr(1, l.size() - 2));
    if (v.starts_with("$HOME/")) {
      v = (fs::path(home) / v.substr(6)).string();
    } else if (v == "$HOME") {
      v = home;
    } else if (!v.starts_with("/")) {
      // Relative values are skipped, leaving an earlier valid entry in force.
      continue;
    }
    found = v;
  }
  // A value that names the home folder itself means "no download folder of its own".
  auto bare = [](const std::string& p) {
    // Normalised and without trailing slashes, so "$HOME/" and "$HOME" both compare equal to the
    // home folder.
    std::string n = fs::path(p).lexically_normal().string();
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    return n;
  };
  if (found.empty() || bare(found) == bare(home)) return fallback;
  return found;
}

// Puts the fresh addresses first and adds remembered ones they lack: after [A, B], a lookup that
// returns just [C] gives [C, A, B]. An empty lookup thus still leaves the earlier addresses to
// dial.
std::vector<std::string> DialPlan::addresses(const std::vector<std::string>& fresh) {
  std::lock_guard lock(mu_);
  for (const std::string& a : fresh) {
    if (seen_.size() >= MaxAddresses) break;
    if (std::find(seen_.begin(), seen_.end(), a) == seen_.end()) seen_.push_back(a);
  }
  std::vector<std::string> out = fresh;
  for (const std::string& a : seen_) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

// Picks an untried address for a worker and counts it as in use until the lease is released. An
// empty lease means none is left. The lease refers to this plan, which must outlive it.
DialPlan::Lease DialPlan::reserve(size_t worker, const std::vector<std::string>& list,
                                  const std::vector<std::string>& tried) {
  std::lock_guard lock(mu_);
  const size_t n = list.size();
  if (n == 0) return {};
  auto last = lastByWorker_.find(worker);
  std::optional<size_t> best;
  auto score = [&](size_t i) {
    bool avoided = n > 1 && last != lastByWorker_.end() && last->second == list[i];
    auto act = active_.find(list[i]);
    // Compared in order: first avoid the address this worker last connected to, then prefer the
    // one with the fewest running transfers. An avoided address can still win when the others have
    // been tried.
    return std::pair{avoided ? 1 : 0, act == active_.end() ? 0 : act->second};
  };
  for (size_t k = 0; k < n; ++k) {
    // Each worker starts at its own position, and ties keep the earlier candidate. With three idle
    // addresses, workers 0, 1 and 2 get a different one each and worker 3 starts again at the
    // first.
    size_t i = (worker + k) % n;
    if (std::find(tried.begin(), tried.end(), list[i]) != tried.end()) continue;
    if (!best || score(i) < score(*best)) best = i;
  }
  if (!best) return {};
  std::string address = list[*best];
  ++active_[address];
  auto once = std::make_shared<std::once_flag>();
  return Lease{address, [this, address, once] {
                 // Copies of a lease share the flag, so the count drops once however often release
                 // is called. It takes the plan's lock and must not be called while that is held.
                 std::call_once(*once, [&] {
                   std::lock_guard l(mu_);
                   if (auto it = active_.find(address); it != active_.end() && --it->second <= 0) active_.erase(it);
                 });
               }};
}

void DialPlan::connected(size_t worker, const std::string& address) {
  std::lock_guard lock(mu_);
  // Remembered so that reserve() steers the worker's next attempt elsewhere, which is what makes
  // reconnecting after a slow transfer worthwhile.
  lastByWorker_[worker] = address;
}

Result<std::string> Download(const ContextPtr& ctx, const proxyenv::HTTPClient& client, const Release& release,
                             const std::string& dir, int64_t maxSize, const ProgressFn& progress,
                             const DownloadTuning& tuning) {
  // All arguments are checked before the folder or a file is created, so a bad release leaves no
  // trace on disk.
  if (trimSpace(release.URL).empty() || release.Size < 0 || maxSize <= 0) return fail("更新包参数或资源限制无效");
  if (release.Size > maxSize) return fail("更新包超过大小限制");
  if (release.SHA256.size() != 64 || !isHex(release.SHA256)) return fail("更新包 SHA-256 无效");
  std::string_view trimmedDir = trimSpace(dir);
  if (trimmedDir.empty()) return fail("目录路径无效");
  std::error_code ec;
  fs::path folder = fs::absolute(fs::path(trimmedDir).lexically_normal(), ec);
  if (ec) return fail("目录路径无效");
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::fromErrno(ec.value(), "创建下载目录"));
  const std::string name = TRY(packageFileName(release.URL));

  std::random_device rd;
  int fd = -1;
  std::string tmp;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    // Placed in the target folder itself, so the final rename stays within one file system.
    tmp = (folder / fmt::format(".{}-{}.part", name, static_cast<uint32_t>(rd()))).string();
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // Only a name collision is worth another random name. Other errors leave the loop with errno
    // intact for the message below.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(Error::fromErrno(errno, "open").wrap("创建临时下载文件"));
  // Declared after the open has succeeded, as it would otherwise unlink a file that belongs to
  // someone else. It holds references, so setting `fd` to -1 and clearing `tmp` below disarms it.
  struct Cleanup {
    int& fd;
    std::string& path;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!path.empty()) ::unlink(path.c_str());
    }
  } cleanup{fd, tmp};

  Job job{ctx, client, tuning, release, maxSize, fd, progress, {}};
  // Covers the probe and the single stream; range workers take their addresses from the plan
  // instead. Without a pin or an injected lookup, curl resolves the host itself.
  if (auto target = targetOf(release.URL, ""); target && (!client.pinnedAddress.empty() || tuning.lookup)) {
    std::vector<std::string> found =
        client.pinnedAddress.empty() ? tuning.lookup(target->host) : std::vector{client.pinnedAddress};
    if (!found.empty()) job.resolve = resolveEntry(*target, found.front());
  }
  std::vector<Error> errors;
  Status fetched = downloadVerified(job);
  if (!fetched) errors.push_back(fetched.error());
  // An AppImage is started directly and needs the execute bit. It is set only once the content has
  // passed verification.
  if (fetched && asciiLower(extensionOf(name)) == ".appimage" && ::fchmod(fd, 0755) != 0) {
    errors.push_back(Error::fromErrno(errno, "chmod"));
  }
  // Written out before the rename, so the final name doesn't appear for data that a power loss
  // could still take away. It runs after a failed download too, and its error then joins the
  // others.
  if (::fsync(fd) != 0) errors.push_back(Error::fromErrno(errno, "sync"));
  int closing = fd;
  // Cleared before close() is called, so Cleanup doesn't close the same number again, which
  // another thread may have been given by then.
  fd = -1;
  if (::close(closing) != 0) errors.push_back(Error::fromErrno(errno, "close"));
  if (!errors.empty()) return fail(errors.size() == 1 ? errors.front() : Error::join(std::move(errors)));
  std::string saved = TRY(renameNoReplace(folder, name, tmp));
  // The temporary name is gone after the rename, so Cleanup has nothing left to delete. If the
  // rename failed, TRY has already returned and Cleanup removed the file.
  tmp.clear();
  return saved;
}

}  // namespace nbr::appupdate
