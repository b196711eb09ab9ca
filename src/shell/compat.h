#pragma once

// Every difference between GTK / WebKitGTK releases the shell builds against lives here.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace nbr::shell::compat {

// The text of a script message. WebKitGTK 4.1 hands a WebKitJavascriptResult; newer releases a
// JSCValue directly.
inline std::string scriptMessageText(WebKitJavascriptResult* result) {
#if WEBKIT_CHECK_VERSION(2, 22, 0)
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return {};
  g_autofree char* text = jsc_value_to_string(value);
  return text ? std::string(text) : std::string();
#else
#error "WebKitGTK 2.22 or newer is required"
#endif
}

// Runs script in the page's main world without waiting for its value.
inline void runScript(WebKitWebView* view, const std::string& script) {
#if WEBKIT_CHECK_VERSION(2, 40, 0)
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
#else
  webkit_web_view_run_javascript(view, script.c_str(), nullptr, nullptr, nullptr);
#endif
}

// A web context whose website data (local storage, caches) lives in the given folders.
inline WebKitWebContext* newWebContext(const std::string& dataDir, const std::string& cacheDir) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", dataDir.c_str(),
                                                                   "base-cache-directory", cacheDir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return context;
}

}  // namespace nbr::shell::compat
