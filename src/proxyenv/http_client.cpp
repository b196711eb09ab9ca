#include "proxyenv/http_client.h"

#include <algorithm>
#include <mutex>

#include "proxyenv/curl_handles.h"
#include "proxyenv/environment.h"
#include "proxyenv/redact.h"

namespace nbr::proxyenv {
namespace {

using common::Error;
using common::fail;

struct Transfer {
  size_t bodyLimit = 0;
  HTTPResponse response;
  common::Context* ctx = nullptr;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  size_t room = t->bodyLimit - t->response.body.size();
  t->response.body.append(data, std::min(n, room));
  if (n > room) {
    t->response.bodyLimitReached = true;
    return 0;  // stops the transfer
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    size_t space = line.find(' ');
    std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    t->response.status.assign(rest);
  }
  return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->done() ? 1 : 0;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "host:port:address" for CURLOPT_RESOLVE.
common::Result<std::string> resolveEntry(const std::string& url, const std::string& address) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return fail("invalid URL");
  char* host = nullptr;
  char* port = nullptr;
  std::string entry;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    entry = std::string(host) + ":" + port + ":" + address;
  }
  curl_free(host);
  curl_free(port);
  if (entry.empty()) return fail("invalid URL");
  return entry;
}

}  // namespace

std::string applyProxy(CURL* handle, const Policy* policy, const ProxyConfig& config, const std::string& url) {
  std::string proxy = policy && policy->Use() ? proxyFor(config, url) : std::string();
  // An empty proxy means "none"; an empty exclusion list keeps libcurl from reading no_proxy.
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  return proxy;
}

HTTPClient NewHTTPClient(std::shared_ptr<const Policy> policy, std::chrono::milliseconds timeout) {
  HTTPClient c;
  c.policy = std::move(policy);
  c.timeout = timeout;
  return c;
}

common::Result<HTTPResponse> HTTPClient::Get(const common::ContextPtr& ctx, const std::string& url,
                                             size_t bodyLimit) const {
  if (auto why = ctx->err()) return fail(*why);
  globalInit();
  // Everything the handle points at outlives it.
  Transfer t;
  t.bodyLimit = bodyLimit;
  t.ctx = ctx.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return fail("HTTP client unavailable");

  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // HTTP/1.1 keeps the reason phrase in the status line.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  if (timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (!caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (!pinnedAddress.empty()) {
    std::string entry = TRY(resolveEntry(url, pinnedAddress));
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
  }
  const std::string proxy = applyProxy(e, policy.get(), proxyConfig ? *proxyConfig : startupProxyConfig(), url);

  CURLM* multi = curl_multi_init();
  if (!multi) return fail("HTTP client unavailable");
  curl_multi_add_handle(multi, e);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  auto registration = ctx->onDone([waker] { waker->wake(); });
  CURLcode code = CURLE_OK;
  bool finished = false;
  while (!finished && !ctx->done()) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        code = msg->data.result;
        finished = true;
      }
    }
    if (!finished) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  waker->clear();
  registration.release();
  curl_multi_remove_handle(multi, e);
  curl_multi_cleanup(multi);

  if (!finished) {
    if (auto why = ctx->err()) return fail(*why);
    return fail("HTTP client failed");
  }
  if (code == CURLE_WRITE_ERROR && t.response.bodyLimitReached) code = CURLE_OK;
  if (code != CURLE_OK) {
    if (auto why = ctx->err()) return fail(*why);
    // libcurl names the proxy, password included, in some of its texts.
    std::string text = redactCredentials(errbuf[0] ? errbuf : curl_easy_strerror(code), proxy);
    Error err = Error::make(text);
    if (code == CURLE_OPERATION_TIMEDOUT) err = Error::deadlineExceeded().replaceText(text);
    return fail(err);
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.response.statusCode);
  return std::move(t.response);
}

}  // namespace nbr::proxyenv
