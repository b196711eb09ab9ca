#pragma once

// The start-up trace: a page script and the printing of what it reports, shared by the window
// and the bench's bare program so that both are measured the same way.

#include <cstdio>
#include <string>
#include <string_view>

#include "shell/compat.h"

namespace nbr::shell {

// The message handler the script below posts to.
inline constexpr const char* kPaintTraceHandler = "nbrTrace";

// Reports the first contentful paint (or the first frame after load) as wall-clock
// milliseconds, for start-up measurements; once the page marks its status line live (or 2 s
// after load), also the page's own stage times ("page name=ms ...", from navigation start).
inline constexpr const char* kPaintTraceScript = R"JS((function () {
  const post = (text) => window.webkit.messageHandlers.nbrTrace.postMessage(text);
  let sent = false;
  const send = (t) => { if (!sent) { sent = true; post(String(performance.timeOrigin + t)); } };
  try {
    new PerformanceObserver((list) => { for (const e of list.getEntries()) if (e.name === 'first-contentful-paint') send(e.startTime); })
      .observe({ type: 'paint', buffered: true });
  } catch (e) {}
  addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(() => send(performance.now()))));
  const report = () => {
    const parts = [];
    const add = (k, e, f) => { const v = e && e[f]; if (typeof v === 'number' && v > 0) parts.push(k + '=' + v.toFixed(1)); };
    const nav = performance.getEntriesByType('navigation')[0];
    add('document', nav, 'responseEnd');
    add('dcl', nav, 'domContentLoadedEventEnd');
    add('load', nav, 'loadEventStart');
    add('fcp', performance.getEntriesByName('first-contentful-paint')[0], 'startTime');
    for (const n of ['script-start', 'modules-evaluated', 'stores-created', 'mounted', 'frame-rendered', 'handshake-done', 'status-live'])
      add(n, performance.getEntriesByName('nbr-' + n)[0], 'startTime');
    post('page ' + parts.join(' '));
  };
  let reported = false;
  const reportSoon = (ms) => { if (!reported) { reported = true; setTimeout(report, ms); } };
  try {
    new PerformanceObserver((list) => { if (list.getEntries().some((e) => e.name === 'nbr-status-live')) reportSoon(100); })
      .observe({ type: 'mark', buffered: true });
  } catch (e) {}
  // A page that never marks its status line still reports what it has.
  addEventListener('load', () => setTimeout(() => reportSoon(0), 2000));
})();)JS";

// Prints one message of the script on stderr: "nbr-first-paint <ms>" or "nbr-page <stages>".
inline void printPaintTrace(std::string_view text) {
  if (text.size() > 1024) text = text.substr(0, 1024);
  if (text.starts_with("page "))
    std::fprintf(stderr, "nbr-page %.*s\n", static_cast<int>(text.size() - 5), text.data() + 5);
  else
    std::fprintf(stderr, "nbr-first-paint %.*s\n", static_cast<int>(text.size()), text.data());
}

// Adds the script to a page's content manager and prints what it reports.
inline void addPaintTrace(WebKitUserContentManager* content) {
  WebKitUserScript* script = webkit_user_script_new(kPaintTraceScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  std::string signal = std::string("script-message-received::") + kPaintTraceHandler;
  g_signal_connect(content, signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                     printPaintTrace(compat::scriptMessageText(result));
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, kPaintTraceHandler);
}

}  // namespace nbr::shell
