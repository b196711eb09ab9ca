#pragma once

// Owning handles for libcurl objects, and the waker that lets a context's end interrupt a
// multi-handle wait. Shared by every libcurl user of the program.

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace nbr::proxyenv {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The multi handle a context's end wakes up; the callback may run on another thread after the
// transfer has finished, so it only touches the handle under the lock and while it is set.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void clear() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

}  // namespace nbr::proxyenv
