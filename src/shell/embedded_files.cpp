/*
 * Answers page requests for a custom URI scheme from GResource data linked into the program.
 * Registration hands WebKit a callback and its own copy of the resource root; for each request the
 * callback turns the path into a resource path, looks it up, and replies with the bytes and a
 * media type chosen by extension. Paths that look like page routes fall back to index.html.
 */
#include "shell/embedded_files.h"

#include <gio/gio.h>

#include <array>
#include <utility>

#include "shell/application.h"
#include "shell/compat.h"

namespace nbr::shell {

std::string embeddedResourcePath(std::string_view root, std::string_view requestPath) {
  if (requestPath.empty()) requestPath = "/";
  if (requestPath.front() != '/') return {};
  if (requestPath.find('\\') != std::string_view::npos || requestPath.find('\0') != std::string_view::npos) return {};
  // Refuse any dot segment; the page never needs one.
  size_t pos = 0;
  // Looks at the text between slashes. For "/a/../b" the first segment is "a", the second is "..",
  // and the path is refused; a name such as "..a" passes because only whole segments count.
  while (pos < requestPath.size()) {
    size_t next = requestPath.find('/', pos + 1);
    std::string_view segment =
        requestPath.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    if (segment == "." || segment == "..") return {};
    if (next == std::string_view::npos) break;
    pos = next;
  }
  std::string path(root);
  if (requestPath == "/") {
    path += "/index.html";
  } else {
    path += requestPath;
  }
  return path;
}

std::string_view mediaTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [ext, type] : types) {
    // Matches the end of the path, case-sensitively: "/app.js" is JavaScript, while "/APP.JS"
    // falls through to the generic type. No entry is a suffix of another, so the order of the
    // table does not matter.
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  }
  return "application/octet-stream";
}

namespace {

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const std::string& root = *static_cast<const std::string*>(data);
  const char* host = nullptr;
  // `host` points into this object, so it has to stay alive until the comparison below. A URI that
  // does not parse leaves `host` null and ends in "not found".
  g_autoptr(GUri) uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  if (uri) host = g_uri_get_host(uri);
  std::string path = embeddedResourcePath(root, webkit_uri_scheme_request_get_path(request));
  g_autoptr(GBytes) bytes = nullptr;
  if (!path.empty() && host && std::string_view(host) == "localhost") {
    bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    // Extensionless paths belong to the page's own router: serve the page shell.
    size_t dot = path.rfind('.');
    // Compares the last dot with the last slash: "/settings" and "/v1.2/about" get the page shell,
    // while a missing "/app.js" stays an error, so a script request is not answered with HTML.
    if (!bytes && (dot == std::string::npos || dot < path.rfind('/'))) {
      // `path` is replaced as well, since the media type is derived from it later.
      path = root + "/index.html";
      bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    }
  }
  if (!bytes) {
    g_autoptr(GError) error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  gsize size = g_bytes_get_size(bytes);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  std::string type(mediaTypeFor(path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The response takes ownership of these headers, so they are not freed here.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace

void registerEmbeddedFiles(WebKitWebContext* context, const std::string& root) {
  // The callback uses the root long after this function returns, so it gets a heap copy, which
  // WebKit releases through the destroy function passed below.
  auto* owned = new std::string(root);
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve, owned,
                                         [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
}

}  // namespace nbr::shell
