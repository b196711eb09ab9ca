// libcurl, loaded when the program first needs it rather than when it starts. Linked directly,
// libcurl and what it pulls in (TLS, Kerberos, LDAP, SSH libraries, some with constructors of
// their own) cost the resident program about 13 ms before `main` and stay mapped in the tray,
// although only update checks and downloads use it. The functions the program calls are defined
// here and forward to the library; they are not exported, so the library never binds to them.

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <type_traits>

namespace {

struct CurlLibrary {
  void* handle = nullptr;
  CURLcode (*globalInit)(long) = nullptr;
  const char* (*easyStrerror)(CURLcode) = nullptr;
  CURL* (*easyInit)() = nullptr;
  void (*easyCleanup)(CURL*) = nullptr;
  CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
  CURLM* (*multiInit)() = nullptr;
  CURLMcode (*multiCleanup)(CURLM*) = nullptr;
  CURLMcode (*multiAddHandle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multiRemoveHandle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multiPerform)(CURLM*, int*) = nullptr;
  CURLMcode (*multiPoll)(CURLM*, struct curl_waitfd[], unsigned int, int, int*) = nullptr;
  CURLMcode (*multiWakeup)(CURLM*) = nullptr;
  CURLMsg* (*multiInfoRead)(CURLM*, int*) = nullptr;
  struct curl_slist* (*slistAppend)(struct curl_slist*, const char*) = nullptr;
  void (*slistFreeAll)(struct curl_slist*) = nullptr;
  CURLU* (*url)() = nullptr;
  void (*urlCleanup)(CURLU*) = nullptr;
  CURLUcode (*urlSet)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
  CURLUcode (*urlGet)(CURLU*, CURLUPart, char**, unsigned int) = nullptr;
  void (*free)(void*) = nullptr;

  CurlLibrary() {
    handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    bool complete = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
      complete = complete && fn;
    };
    bind(globalInit, "curl_global_init");
    bind(easyStrerror, "curl_easy_strerror");
    bind(easyInit, "curl_easy_init");
    bind(easyCleanup, "curl_easy_cleanup");
    bind(easySetopt, "curl_easy_setopt");
    bind(easyGetinfo, "curl_easy_getinfo");
    bind(multiInit, "curl_multi_init");
    bind(multiCleanup, "curl_multi_cleanup");
    bind(multiAddHandle, "curl_multi_add_handle");
    bind(multiRemoveHandle, "curl_multi_remove_handle");
    bind(multiPerform, "curl_multi_perform");
    bind(multiPoll, "curl_multi_poll");
    bind(multiWakeup, "curl_multi_wakeup");
    bind(multiInfoRead, "curl_multi_info_read");
    bind(slistAppend, "curl_slist_append");
    bind(slistFreeAll, "curl_slist_free_all");
    bind(url, "curl_url");
    bind(urlCleanup, "curl_url_cleanup");
    bind(urlSet, "curl_url_set");
    bind(urlGet, "curl_url_get");
    bind(free, "curl_free");
    // A library without one of them is not used at all: every call then fails as if it could
    // not start, and no handle from it ever exists.
    if (!complete) {
      dlclose(handle);
      handle = nullptr;
    }
  }
  explicit operator bool() const { return handle != nullptr; }
};

// Loaded once, on the first call from any thread, and never unloaded.
const CurlLibrary& curl() {
  static const CurlLibrary* library = new CurlLibrary();
  return *library;
}

// Every option takes one argument, whose type its number's range names.
CURLcode forwardOption(CURL* handle, CURLoption option, va_list args) {
  auto set = curl().easySetopt;
  if (!set) return CURLE_FAILED_INIT;
  switch (option / 10000) {
    case 0:
      return set(handle, option, va_arg(args, long));
    case 3:
      return set(handle, option, va_arg(args, curl_off_t));
    default:  // object, function and blob pointers
      return set(handle, option, va_arg(args, void*));
  }
}

}  // namespace

// The declarations in curl.h end the named parameters with an enumeration, as libcurl's own
// definitions do; clang warns about va_start after such a parameter, which is how the library
// itself reads its options.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) { return curl() ? curl().globalInit(flags) : CURLE_FAILED_INIT; }

const char* curl_easy_strerror(CURLcode code) {
  return curl() ? curl().easyStrerror(code) : "libcurl (libcurl.so.4) could not be loaded";
}

CURL* curl_easy_init() { return curl() ? curl().easyInit() : nullptr; }

void curl_easy_cleanup(CURL* handle) {
  if (handle) curl().easyCleanup(handle);
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLcode code = forwardOption(handle, option, args);
  va_end(args);
  return code;
}

// Every kind of information is written through one pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!curl()) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return curl().easyGetinfo(handle, info, out);
}

CURLM* curl_multi_init() { return curl() ? curl().multiInit() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* multi) { return curl() ? curl().multiCleanup(multi) : CURLM_BAD_HANDLE; }

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  return curl() ? curl().multiAddHandle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  return curl() ? curl().multiRemoveHandle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return curl() ? curl().multiPerform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int count, int timeoutMs, int* ready) {
  return curl() ? curl().multiPoll(multi, extra, count, timeoutMs, ready) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi) { return curl() ? curl().multiWakeup(multi) : CURLM_BAD_HANDLE; }

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) { return curl() ? curl().multiInfoRead(multi, left) : nullptr; }

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  return curl() ? curl().slistAppend(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (list) curl().slistFreeAll(list);
}

CURLU* curl_url() { return curl() ? curl().url() : nullptr; }

void curl_url_cleanup(CURLU* handle) {
  if (handle) curl().urlCleanup(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return curl() ? curl().urlSet(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  return curl() ? curl().urlGet(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_free(void* p) {
  if (p) curl().free(p);
}

}  // extern "C"
