/*
 * Whole manifest texts go through ParseManifest, and the tests compare either the parsed fields or
 * the exact error text. Inputs and expected messages carry a {h} marker that withHost fills in, so
 * the cases hold for whatever host updateHost() returns. Header and Linux are valid building
 * blocks: a case adds, repeats or replaces a piece to bring out one error. Expected messages quote
 * line numbers counted from these blocks, so adding a line to either one shifts them.
 */
#include "appupdate/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "appupdate/official_url.h"

namespace nbr::appupdate {
namespace {

// Upper case on purpose: WellFormed expects 64 lower-case letters back, which shows that the
// parser folds the digest. Malformed cuts it to 63 characters or extends it to 66 to miss the
// required length on both sides.
const std::string Hash(64, 'A');

// "{h}" stands for the update server's host name.
std::string withHost(std::string text) {
  // The 3 is the length of "{h}". Each search restarts at the beginning, so the loop ends only
  // because the host name does not itself contain the marker.
  for (size_t at; (at = text.find("{h}")) != std::string::npos;) text.replace(at, 3, updateHost());
  return text;
}

const std::string Header = "[NBR]\nschemaVersion=1\nversion=15.1.0\n";
const std::string Linux =
    "[linux-amd64]\nurl=https://{h}/Quillpost/V15/a.tar.gz\nsha256=" + Hash + "\nsize=10\nroot=N\n";

TEST(ManifestParse, WellFormed) {
  // The address ends in a bare '?', so even an empty query counts. Linux is appended with its
  // marker unfilled, which does not matter here: the [NBR] section is judged before the platform
  // sections, so its error is the one returned.
  std::string text = withHost(
      "\xEF\xBB\xBF; release manifest\r\n"
      "[ Nbr ]\r\n"
      "  SchemaVersion = +01 \r\n"
      "Version = v15.1.0-rc.1 \r\n"
      "releaseURL=https://{h}/notes?\r\n");
  // A release notes address with a query is refused; without it the document parses.
  EXPECT_EQ(ParseManifest(text + Linux).error().text(),
            "发行说明地址无效: 只允许 " + std::string(updateHost()) + " 的固定 HTTPS 发布路径");
  // Covers the tolerated variations together: a byte order mark before the first line, mixed line
  // endings, padded names, keys in any case and "+01" read as schema 1. The notes path contains a
  // second '=', so a line must be split at its first one for the value to survive.
  text = withHost(
      "\xEF\xBB\xBF; release manifest\r\n"
      "[ Nbr ]\r\n"
      "  SchemaVersion = +01 \r\n"
      "Version = v15.1.0-rc.1 \r\n"
      "releaseURL=https://{h}/notes/15.1=final\r\n"
      "\n# packages\n"
      "[LINUX-AMD64]\nURL = https://{h}/Quillpost/V15/a.tar.gz\nSHA256 = " +
      Hash +
      "\nSize = 10\nRoot = Nimbarra 15\n"
      "[windows-arm64]\nurl=https://{h}/Quillpost/V15/w.zip\nroot=W\n");
  auto m = ParseManifest(text);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Version, "v15.1.0-rc.1");
  EXPECT_EQ(m->ReleaseURL, withHost("https://{h}/notes/15.1=final"));
  ASSERT_EQ(m->Packages.size(), 2u);
  // The section was written [LINUX-AMD64]; packages are filed under the lower-case name.
  const Package& p = m->Packages.at("linux-amd64");
  EXPECT_EQ(p.URL, withHost("https://{h}/Quillpost/V15/a.tar.gz"));
  EXPECT_EQ(p.SHA256, std::string(64, 'a'));
  EXPECT_EQ(p.Size, 10);
  EXPECT_EQ(p.Root, "Nimbarra 15");
  const Package& w = m->Packages.at("windows-arm64");
  // Digest and size may be left out together, which yields an empty string and 0. Malformed shows
  // that giving just one of them is an error.
  EXPECT_EQ(w.SHA256, "");
  EXPECT_EQ(w.Size, 0);
}

TEST(ManifestParse, Malformed) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Has no size, digest or root, so each case supplies the lines it needs. The bad root cases
  // leave out both size and digest, which is allowed, so the root is what gets refused.
  const std::string pkg = "[linux-amd64]\nurl=https://{h}/Quillpost/V15/a.tar.gz\n";
  // Some numbers sit just past a limit. Schema 18446744073709551617 is 2^64 + 1 and would wrap to
  // the supported 1 if overflow went unnoticed; size 9223372036854775808 is 2^63, one more than a
  // signed 64-bit integer holds. The two overlong lines are both 65536 bytes: the first is a
  // comment, the second blank apart from its carriage return, so length is checked before a line's
  // content is considered.
  const Case cases[] = {
      // Line structure.
      {"", "缺少 [NBR] 分节"},
      {"version=1.0\n" + Header + Linux, "第 1 行不在分节内"},
      {"junk\n" + Header, "第 1 行不在分节内"},
      {Header + "\xEF\xBB\xBF[linux-amd64]\n", "第 4 行键值无效"},
      {Header + "[]\n", "第 4 行分节为空"},
      {Header + "[  ]\n", "第 4 行分节为空"},
      {"[ Nbr ]\nschemaversion=1\n[NBR]\n", "第 3 行分节重复: nbr"},
      {Header + Linux + "[Linux-AMD64]\n", "第 9 行分节重复: linux-amd64"},
      {Header + "Version = 15.2\n", "第 4 行键重复: version"},
      {Header + "broken line\n", "第 4 行键值无效"},
      {Header + "=value\n", "第 4 行键值无效"},
      {Header + "key=\n", "第 4 行键值无效"},
      {Header + "key =  \t\n", "第 4 行键值无效"},
      {Header + "version=1 ; trailing comments are values\n", "第 4 行键重复: version"},
      {Header + std::string(64 * 1024, '#') + "\n", "第 4 行过长"},
      {Header + std::string(64 * 1024 - 1, ' ') + "\r\n", "第 4 行过长"},
      // The [NBR] section.
      {Linux, "缺少 [NBR] 分节"},
      {"[NBR]\nschemaversion=1\nversion=1.0\nchannel=beta\n" + Linux, "[NBR] 包含未知键: channel"},
      {"[NBR]\nversion=1.0\n" + Linux, "版本文件 schema 不支持"},
      {"[NBR]\nschemaversion=2\nversion=1.0\n" + Linux, "版本文件 schema 不支持"},
      {"[NBR]\nschemaversion=one\nversion=1.0\n" + Linux, "版本文件 schema 不支持"},
      {"[NBR]\nschemaversion=1.0\nversion=1.0\n" + Linux, "版本文件 schema 不支持"},
      {"[NBR]\nschemaversion=18446744073709551617\nversion=1.0\n" + Linux, "版本文件 schema 不支持"},
      {"[NBR]\nschemaversion=1\n" + Linux, "发布版本无效: 版本为空或包含非法字符"},
      {"[NBR]\nschemaversion=1\nversion=15\n" + Linux, "发布版本无效: 版本主段数量无效"},
      {"[NBR]\nschemaversion=1\nversion=1.0-\n" + Linux, "发布版本无效: 预发布版本段为空"},
      {Header + "releaseurl=http://{h}/notes\n" + Linux, "发行说明地址无效: 只允许 {h} 的固定 HTTPS 发布路径"},
      // Platform sections.
      {Header, "版本文件没有平台安装包"},
      {Header + "[linux-x86]\nurl=x\n", "未知平台分节: linux-x86"},
      {Header + "[freebsd-amd64]\nurl=x\n", "未知平台分节: freebsd-amd64"},
      {Header + "[linux-amd64-v2]\nurl=x\n", "未知平台分节: linux-amd64-v2"},
      {Header + "[linux]\nurl=x\n", "未知平台分节: linux"},
      {Header + "[Linux-AMD64]\nurl=x\nmirror=y\n", "[linux-amd64] 包含未知键: mirror"},
      {Header + "[linux-amd64]\nroot=N\n", "linux-amd64 下载地址无效"},
      {Header + "[linux-amd64]\nurl=https://{h}/other/a.tar.gz\nroot=N\n", "linux-amd64 下载地址无效"},
      {Header + "[linux-amd64]\nurl=https://mirror.example/Quillpost/V15/a.tar.gz\nroot=N\n",
       "linux-amd64 下载地址无效"},
      {Header + pkg + "size=0\nsha256=" + Hash + "\nroot=N\n", "linux-amd64 安装包大小无效"},
      {Header + pkg + "size=-5\nsha256=" + Hash + "\nroot=N\n", "linux-amd64 安装包大小无效"},
      {Header + pkg + "size=10MB\nsha256=" + Hash + "\nroot=N\n", "linux-amd64 安装包大小无效"},
      {Header + pkg + "size=9223372036854775808\nsha256=" + Hash + "\nroot=N\n", "linux-amd64 安装包大小无效"},
      {Header + pkg + "size=10\nsha256=" + Hash.substr(1) + "\nroot=N\n", "linux-amd64 SHA-256 无效"},
      {Header + pkg + "size=10\nsha256=" + Hash + "00\nroot=N\n", "linux-amd64 SHA-256 无效"},
      {Header + pkg + "size=10\nsha256=" + std::string(63, 'a') + "g\nroot=N\n", "linux-amd64 SHA-256 无效"},
      {Header + pkg + "size=10\nsha256=" + Hash + "\n", "linux-amd64 ZIP 根目录无效"},
      {Header + pkg + "root=a/b\n", "linux-amd64 ZIP 根目录无效"},
      {Header + pkg + "root=a\\b\n", "linux-amd64 ZIP 根目录无效"},
      {Header + pkg + "root=C:\n", "linux-amd64 ZIP 根目录无效"},
      {Header + pkg + "root=..\n", "linux-amd64 ZIP 根目录无效"},
      {Header + pkg + "root=.\n", "linux-amd64 ZIP 根目录无效"},
      {Header + pkg + "sha256=" + Hash + "\nroot=N\n", "linux-amd64 必须同时提供 SHA-256 和安装包大小"},
      {Header + pkg + "size=10\nroot=N\n", "linux-amd64 必须同时提供 SHA-256 和安装包大小"},
      // One bad platform section spoils the document, whichever platform it names.
      {Header + Linux + "[darwin-arm64]\nurl=https://{h}/Quillpost/V15/d.zip\n", "darwin-arm64 ZIP 根目录无效"},
  };
  for (const Case& c : cases) {
    std::string text = withHost(c.text);
    auto got = ParseManifest(text);
    // Stops the test on an accepted document, because there would be no error to read below. The
    // 300-byte cut keeps the 64 KiB cases from flooding the log.
    ASSERT_FALSE(got) << text.substr(0, 300);
    EXPECT_EQ(got.error().text(), withHost(c.message)) << text.substr(0, 300);
  }
}

TEST(ManifestParse, LineLengthLimit) {
  // The longest accepted line is one byte under 64 KiB.
  std::string text = withHost(Header + Linux) + std::string(64 * 1024 - 1, '#') + "\n";
  // 65535 bytes pass here, while Malformed refuses the same count followed by a carriage return,
  // so that byte counts towards the limit.
  EXPECT_TRUE(ParseManifest(text));
  // The version's cause stays attached for inspection.
  auto bad = ParseManifest(withHost("[NBR]\nschemaversion=1\nversion=x\n" + Linux));
  ASSERT_FALSE(bad);
  // Asserted before index 0 is read. The cause holds the bare version message, without the prefix
  // that the manifest error puts in front of it.
  ASSERT_EQ(bad.error().causes().size(), 1u);
  EXPECT_EQ(bad.error().causes()[0].text(), "版本主段数量无效");
}

}  // namespace
}  // namespace nbr::appupdate
