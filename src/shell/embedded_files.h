#pragma once

// Serves the embedded interface files (compiled in with glib-compile-resources) under the
// `app` scheme.

#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace nbr::shell {

// The resource path for a request path, or empty when the path must not be served (it leaves
// the root, or carries a backslash or a NUL). "/" maps to "/index.html".
std::string embeddedResourcePath(std::string_view root, std::string_view requestPath);
// The media type for a file name, by extension.
std::string_view mediaTypeFor(std::string_view path);

// Registers the scheme on the context: secure, CORS-enabled, served from `root`.
void registerEmbeddedFiles(WebKitWebContext* context, const std::string& root);

}  // namespace nbr::shell
