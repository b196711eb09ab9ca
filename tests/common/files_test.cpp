/*
 * Checks the shared helpers for paths, files, base64 and media types. Most tests run a table of
 * inputs through one function and compare the results. The file replacement test works on real
 * files instead, below a temporary folder that it creates and removes.
 */
#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/base64.h"
#include "common/media_type.h"

namespace nbr::common {
namespace {

TEST(FilesTest, CleanPathTable) {
  // A ".." at the root is dropped, so "/a/../../b" goes from /a to / and stays there before adding
  // b. A relative path has no such floor: "a/../.." keeps one "..".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"/", "/"},         {"/a//b/./c/", "/a/b/c"}, {"/a/../../b", "/b"},
      {"a/../..", ".."}, {"./x/./y", "x/y"}, {"/a/b/..", "/a"},        {"//", "/"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
  EXPECT_EQ(parentDir("/run/nbr/1000/control.json"), "/run/nbr/1000");
  EXPECT_EQ(parentDir("/x"), "/");
}

// What a root process takes as "inside the user's home".
TEST(FilesTest, IsWithinTable) {
  // Both paths are cleaned before comparing, so "/home/ann/../bob/x" counts as /home/bob/x. Whole
  // components must match, which keeps /home/annex out of /home/ann. A folder is within itself,
  // and a relative path on either side is refused.
  struct Case {
    const char* path;
    const char* folder;
    bool within;
  } cases[] = {
      {"/home/ann/.config/x", "/home/ann", true},
      {"/home/ann", "/home/ann/", true},
      {"/home/ann/../bob/x", "/home/ann", false},
      {"/home/ann/./a/../../ann/x", "/home/ann", true},
      {"/home/annex/x", "/home/ann", false},
      {"/etc/x", "/", true},
      {"home/ann/x", "/home/ann", false},
      {"/home/ann/x", "home/ann", false},
      {"", "/home/ann", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isWithin(c.path, c.folder), c.within) << c.path << " in " << c.folder;
}

TEST(FilesTest, AtomicReplaceGivesNewInodeModeAndLeavesNoTemporary) {
  // The process id keeps test runs at the same time out of each other's folder.
  std::string dir = std::filesystem::temp_directory_path() / ("nbr-files-" + std::to_string(getpid()));
  ASSERT_TRUE(makeDirs(dir + "/sub", 0700));
  std::string path = dir + "/sub/token";
  ASSERT_TRUE(replaceFileAtomically(path, "one", 0600));
  struct stat first {};
  ASSERT_EQ(stat(path.c_str(), &first), 0);
  ASSERT_TRUE(replaceFileAtomically(path, "two", 0640));
  struct stat second {};
  ASSERT_EQ(stat(path.c_str(), &second), 0);
  // A new inode shows that a fresh file took over the name. A reader that still has the old one
  // open goes on seeing "one", not a mix of both.
  EXPECT_NE(first.st_ino, second.st_ino);
  EXPECT_EQ(second.st_mode & 0777, 0640u);
  EXPECT_EQ(readFileLimited(path, 10).value(), "two");
  // The file holds three bytes; over the limit it is refused, not cut short.
  EXPECT_FALSE(readFileLimited(path, 2));
  EXPECT_FALSE(replaceFileAtomically(dir + "/missing/token", "x", 0600));
  // Only the token itself may be left; a forgotten temporary file would make this 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir + "/sub"), {}), 1);
  std::filesystem::remove_all(dir);
}

TEST(FilesTest, Base64RawURLIsStrictAboutAlphabetAndPadding) {
  // Bytes of 0xfb encode to text with both "-" and "_", the two characters in which this alphabet
  // differs from plain base64. 32 bytes are 256 bits, at six bits a character 43 characters
  // without padding.
  std::string bytes(32, '\xfb');
  std::string text = encodeBase64RawURL(bytes);
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(decodeBase64RawURL(text).value(), bytes);
  // Refused are padding, the "+" and "/" of plain base64, and a lone character, whose six bits do
  // not fill a byte.
  for (std::string bad : {text + "=", text.substr(0, 42) + "+", text.substr(0, 42) + "/", std::string("A")}) {
    EXPECT_FALSE(decodeBase64RawURL(bad)) << bad;
  }
}

TEST(FilesTest, MediaTypeTable) {
  struct Case {
    const char* in;
    bool ok;
    const char* type;
  };
  const Case cases[] = {
      {"application/json", true, "application/json"},
      {"Application/JSON; charset=utf-8", true, "application/json"},
      {"application/json; charset=\"utf-8\"", true, "application/json"},
      {"text/json", true, "text/json"},
      {"application/json; charset", false, ""},
      {"application", false, ""},
      {"", false, ""},
      {"application/json garbage", false, ""},
  };
  for (const Case& c : cases) {
    auto parsed = parseMediaType(c.in);
    EXPECT_EQ(bool(parsed), c.ok) << c.in;
    if (parsed) {
      EXPECT_EQ(parsed->type, c.type);
    }
  }
  // With false as the second argument a type without a slash is accepted, as Content-Disposition
  // needs; the table above refuses "application" without it.
  auto disposition = parseMediaType("attachment; filename=\"root ca.crt\"", false);
  ASSERT_TRUE(disposition);
  EXPECT_EQ(disposition->type, "attachment");
  EXPECT_EQ(disposition->params.at("filename"), "root ca.crt");
}

// RFC 5987 extended values: decoded into the plain name and preferred over it; one that does not
// decode leaves the plain parameter (or none) in place.
TEST(FilesTest, DispositionExtendedFileName) {
  struct Case {
    const char* in;
    const char* filename;  // nullptr: no filename parameter
  };
  // An extended value is charset'language'bytes, with the bytes percent-encoded. The result is
  // UTF-8 whatever the charset, so E9 in ISO-8859-1 becomes a two-byte é. An escaped slash is
  // decoded too, so a name can contain a path separator.
  const Case cases[] = {
      {"attachment; filename*=UTF-8''%E6%A0%B9%E8%AF%81%E4%B9%A6.crt", "根证书.crt"},
      {"attachment; filename*=utf-8'zh-CN'a%20b.crt", "a b.crt"},
      {"attachment; filename*=ISO-8859-1''caf%E9.crt", "café.crt"},
      {"attachment; filename=\"plain.crt\"; filename*=UTF-8''ext.crt", "ext.crt"},
      {"attachment; filename*=UTF-8''ext.crt; filename=\"plain.crt\"", "ext.crt"},
      {"attachment; FILENAME*=UTF-8''upper.crt", "upper.crt"},
      {"attachment; filename*=UTF-8''dir%2Fname.crt", "dir/name.crt"},
      {"attachment; filename*=UTF-8''", ""},
      // Undecodable: the plain name stands, or there is none.
      {"attachment; filename=plain.crt; filename*=UTF-8''%FF.crt", "plain.crt"},
      {"attachment; filename=plain.crt; filename*=UTF-8''%C0%AE.crt", "plain.crt"},  // overlong "."
      {"attachment; filename=plain.crt; filename*=UTF-8''%ED%A0%80", "plain.crt"},   // surrogate
      {"attachment; filename=plain.crt; filename*=UTF-8''a%00b", "plain.crt"},
      {"attachment; filename=plain.crt; filename*=UTF-8''a%2", "plain.crt"},
      {"attachment; filename=plain.crt; filename*=UTF-8''a%zz", "plain.crt"},
      {"attachment; filename=plain.crt; filename*=KOI8-R''a.crt", "plain.crt"},
      {"attachment; filename=plain.crt; filename*=UTF-8'a.crt", "plain.crt"},
      {"attachment; filename=plain.crt; filename*=\"UTF-8''a b\"", "plain.crt"},
      {"attachment; filename*=UTF-8''%FF.crt", nullptr},
      {"attachment; filename*0=part.crt", nullptr},
  };
  for (const Case& c : cases) {
    auto parsed = parseMediaType(c.in, false);
    ASSERT_TRUE(parsed) << c.in;
    // The starred key is taken out whether or not its value decodes, so callers look up only
    // "filename".
    EXPECT_FALSE(parsed->params.contains("filename*")) << c.in;
    auto name = parsed->params.find("filename");
    // No name and an empty name are different results: "UTF-8''" alone gives a parameter that is
    // present but empty.
    if (c.filename == nullptr) {
      EXPECT_EQ(name, parsed->params.end()) << c.in;
    } else {
      ASSERT_NE(name, parsed->params.end()) << c.in;
      EXPECT_EQ(name->second, c.filename) << c.in;
    }
  }
  // A repeated extended parameter fails the whole header, while one that does not decode is merely
  // passed over.
  EXPECT_FALSE(parseMediaType("attachment; filename*=UTF-8''a; filename*=UTF-8''b", false));
}

}  // namespace
}  // namespace nbr::common
