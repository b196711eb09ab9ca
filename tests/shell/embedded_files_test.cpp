/*
 * Checks how a request path becomes a resource path under a fixed root, and how the file extension
 * picks the media type.
 */
#include "shell/embedded_files.h"

#include <gtest/gtest.h>

namespace nbr::shell {
namespace {

TEST(EmbeddedFiles, RequestPathsStayInsideTheRoot) {
  struct Row {
    const char* request;
    const char* resource;  // "" when refused
  };
  // A doubtful path is refused, not normalised: "/a/./b" would stay inside the root, yet it gives
  // "" as well.
  const Row rows[] = {
      {"/", "/r/index.html"},
      {"", "/r/index.html"},
      {"/index.html", "/r/index.html"},
      {"/assets/index-VX_5fC4a.js", "/r/assets/index-VX_5fC4a.js"},
      {"/../secret", ""},
      {"/assets/../../x", ""},
      {"/a/./b", ""},
      {"/..", ""},
      {"relative", ""},
      {"/a\\b", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(embeddedResourcePath("/r", row.request), row.resource) << row.request;
  // The explicit length 4 keeps the NUL byte in the view; made from a plain C string, it would end
  // after "/a".
  EXPECT_EQ(embeddedResourcePath("/r", std::string_view("/a\0b", 4)), "");
}

TEST(EmbeddedFiles, MediaTypes) {
  EXPECT_EQ(mediaTypeFor("/r/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mediaTypeFor("/r/assets/x.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mediaTypeFor("/r/assets/x.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mediaTypeFor("/r/logo.png"), "image/png");
  EXPECT_EQ(mediaTypeFor("/r/blob"), "application/octet-stream");
}

}  // namespace
}  // namespace nbr::shell
