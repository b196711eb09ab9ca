// The update check against a real local HTTPS server whose certificate authority is made when the
// suite starts, and through a real local CONNECT proxy.

#include "appupdate/checker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "appupdate/official_url.h"
#include "background_process.h"
#include "common/process.h"

namespace nbr::appupdate {
namespace {

namespace fs = std::filesystem;
using common::Context;

const std::string Hash(64, 'b');

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  // A file that cannot be opened reads as an empty string, so a log nobody has written yet counts
  // as having no entries.
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string manifest(const std::string& version, const std::string& sections) {
  std::string host(updateHost());
  // The sections are formatted on their own first, filling each {h} with the host; they are chosen
  // at run time, so fmt::runtime skips the compile-time check. The result enters the outer format
  // as an argument and its braces are not parsed again.
  return fmt::format("[NBR]\nschemaversion=1\nversion={}\nreleaseurl=https://{}/notes/{}\n{}", version, host, version,
                     fmt::format(fmt::runtime(sections), fmt::arg("h", host)));
}

const std::string CompleteLinux =
    "[linux-amd64]\nurl=https://{h}/Quillpost/V15/nbr-linux-amd64.tar.gz\nsha256=" + Hash +
    "\nsize=4096\nroot=Nimbarra\n";
// Without the sha256 and size lines the package cannot be verified, so the check reports the
// version but gives no download URL.
const std::string BareLinux = "[linux-amd64]\nurl=https://{h}/Quillpost/V15/nbr-linux-amd64.tar.gz\nroot=Nimbarra\n";
const std::string WindowsOnly = "[windows-amd64]\nurl=https://{h}/Quillpost/V15/nbr.zip\nroot=Nimbarra\n";

// A valid manifest padded with comment lines to exactly `size` bytes.
std::string paddedManifest(size_t size) {
  std::string text = manifest("15.1.0", CompleteLinux);
  while (text.size() < size) {
    // Each round adds at most 1000 bytes. A comment line needs two bytes for # and the newline, so
    // a last single byte is a bare newline; line - 2 would wrap around there. With 1001 bytes to
    // go, one 1000-byte comment is added, then one newline.
    size_t line = std::min<size_t>(size - text.size(), 1000);
    text += line == 1 ? std::string("\n") : "#" + std::string(line - 2, 'x') + "\n";
  }
  return text;
}

class UpdateCheck : public ::testing::Test {
 protected:
  // The steps build on each other: certificates before the server that loads them, and the server
  // before the proxy, which is given the server's port. ASSERT stops at the first failure, since
  // later steps could not work.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/nbr-update-check-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    const std::string host(updateHost());
    // The certificate must name the update host, because the checker connects to a loopback
    // address but verifies the name in the URL.
    writeFile(dir / "server.ext",
              "subjectAltName=DNS:" + host + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    // The order matters: ca.key must exist before it signs server.csr. The second authority signs
    // nothing the server uses; it is there for the test that trusts the wrong one.
    const std::vector<std::vector<std::string>> commands = {
        {"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         dir / "ca.key",
         "-out",
         dir / "ca.pem",
         "-days",
         "2",
         "-subj",
         "/CN=Test Update CA",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         dir / "other.key", "-out", dir / "other.pem", "-days", "2", "-subj", "/CN=Other CA"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         dir / "server.key", "-out", dir / "server.csr", "-subj", "/CN=" + host},
        {"openssl", "x509", "-req", "-in", dir / "server.csr", "-CA", dir / "ca.pem", "-CAkey", dir / "ca.key",
         "-CAcreateserial", "-out", dir / "server.pem", "-days", "2", "-extfile", dir / "server.ext"},
    };
    for (const auto& argv : commands) {
      std::string output;
      auto ok = common::runChecked(Context::background(), {argv, common::systemToolEnvironment()}, &output);
      ASSERT_TRUE(ok) << argv[1] << ": " << ok.error().text() << "\n" << output;
    }
    fs::create_directories(dir / "www");
    writeFile(dir / "www/newer.ini", manifest("15.1.0", CompleteLinux));
    writeFile(dir / "www/same.ini", manifest("v15.0.9", CompleteLinux));
    writeFile(dir / "www/older.ini", manifest("15.0.8", CompleteLinux));
    writeFile(dir / "www/incomplete.ini", manifest("15.1.0", BareLinux));
    writeFile(dir / "www/windows.ini", manifest("15.1.0", WindowsOnly));
    writeFile(dir / "www/html.ini", "<html><body>Service Unavailable</body></html>\n");
    writeFile(dir / "www/empty.ini", "");
    // The limit is 128 KiB: 131072 bytes must still be accepted and one byte more refused. Both
    // files are otherwise valid, so only the size decides.
    writeFile(dir / "www/max.ini", paddedManifest(131'072));
    writeFile(dir / "www/over.ini", paddedManifest(131'073));
    server = new testing::BackgroundProcess;
    ASSERT_TRUE(server->start(
        {"/usr/bin/python3", NBR_UPDATE_SERVER_SCRIPT, "https", dir / "server.pem", dir / "server.key", dir / "www"}));
    proxy = new testing::BackgroundProcess;
    ASSERT_TRUE(proxy->start(
        {"/usr/bin/python3", NBR_UPDATE_SERVER_SCRIPT, "proxy", std::to_string(server->port()), dir / "proxy.log"}));
  }

  static void TearDownTestSuite() {
    // Deleting each object kills its process and waits for it, so neither writes into the folder
    // while it is removed. After a failed setup the pointers may still be null, which delete
    // accepts.
    delete proxy;
    delete server;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  static std::string url(const std::string& file) {
    return fmt::format("https://{}:{}/Quillpost/V15/{}", updateHost(), server->port(), file);
  }

  // A checker for `file` on the local server, trusting the test authority, with no proxy
  // configured unless the test sets one.
  static std::shared_ptr<Checker> checker(const std::string& file, const std::string& current = "15.0.9") {
    auto c = NewChecker(current);
    c->ManifestURL = url(file);
    c->Client.caFile = dir / "ca.pem";
    // The URL carries the real host name for the certificate check, while the pinned address sends
    // the connection to the local server without a DNS lookup.
    c->Client.pinnedAddress = "127.0.0.1";
    c->Client.proxyConfig = proxyenv::ProxyConfig{};
    return c;
  }

  static std::string requests() { return readAll(dir / "www/requests.log"); }
  static std::string proxied() { return readAll(dir / "proxy.log"); }

  static inline fs::path dir;
  static inline testing::BackgroundProcess* server = nullptr;
  static inline testing::BackgroundProcess* proxy = nullptr;
};

TEST_F(UpdateCheck, Outcomes) {
  const std::string dl = fmt::format("https://{}/Quillpost/V15/nbr-linux-amd64.tar.gz", updateHost());
  // available and downloadUrl are separate: a newer version without a usable linux package is
  // still available, with an empty URL, while same.ini and older.ini give the URL although nothing
  // newer exists.
  struct Case {
    std::string file;
    bool success;
    bool available;
    std::string errorCode;
    std::string message;
    std::string downloadUrl;
  };
  const Case cases[] = {
      {"newer.ini", true, true, "", "发现新版本 15.1.0，可下载更新包并手动安装", dl},
      {"same.ini", true, false, "", "当前已是最新版本 15.0.9", dl},
      {"older.ini", true, false, "", "当前已是最新版本 15.0.9", dl},
      {"incomplete.ini", true, true, "", "发现版本 15.1.0，但当前平台安装包的下载校验信息尚未发布", ""},
      {"windows.ini", true, true, "", "版本 15.1.0 已发布，但当前 linux/amd64 安装包尚未提供", ""},
      {"max.ini", true, true, "", "发现新版本 15.1.0，可下载更新包并手动安装", dl},
      {"html.ini", false, false, "update_manifest_unavailable", "检查更新失败：第 1 行不在分节内", ""},
      {"empty.ini", false, false, "update_manifest_unavailable", "检查更新失败：版本文件为空或超过大小限制", ""},
      {"over.ini", false, false, "update_manifest_unavailable", "检查更新失败：版本文件为空或超过大小限制", ""},
      {"missing.ini", false, false, "update_manifest_unavailable", "检查更新失败：HTTP 404 Not Found", ""},
      {"redirect", false, false, "update_manifest_unavailable", "检查更新失败：HTTP 302 Found", ""},
  };
  for (const Case& c : cases) {
    CheckResult r = checker(c.file)->Check(Context::withTimeout(Context::background(), std::chrono::seconds(25)));
    SCOPED_TRACE(c.file);
    EXPECT_EQ(r.status.success, c.success);
    EXPECT_EQ(r.status.available, c.available);
    EXPECT_FALSE(r.status.automatic);
    EXPECT_EQ(r.status.errorCode, c.errorCode);
    EXPECT_EQ(r.status.message, c.message);
    EXPECT_EQ(r.status.downloadUrl, c.downloadUrl);
    EXPECT_EQ(r.status.currentVersion, "15.0.9");
    EXPECT_EQ(r.status.platform, "linux");
    EXPECT_EQ(r.status.arch, "amd64");
    if (c.success) {
      // manifest() puts the version into the release URL exactly as written, so the two must agree
      // even for v15.0.9.
      EXPECT_EQ(r.status.releaseUrl, fmt::format("https://{}/notes/{}", updateHost(), r.manifest.Version));
      // Only windows.ini has no linux section, so only there is no package found. incomplete.ini
      // does find one, yet the status leaves its URL out because it cannot be verified.
      EXPECT_EQ(r.package.URL.empty(), c.file == "windows.ini");
    } else {
      EXPECT_EQ(r.status.latestVersion, "");
      EXPECT_TRUE(r.manifest.Packages.empty());
      EXPECT_EQ(r.package.URL, "");
    }
  }
  // The redirect was answered, never followed.
  EXPECT_EQ(requests().find("/Quillpost/V15/redirect\n/Quillpost/V15/newer.ini"), std::string::npos);
}

// Compares the exact text, so field order and omission count: errorCode is left out on success,
// and latestVersion, downloadUrl and releaseUrl are left out on failure, while the booleans stay
// even when false.
TEST_F(UpdateCheck, StatusRecordJson) {
  CheckResult ok = checker("newer.ini")->Check(Context::background());
  EXPECT_EQ(
      common::encode(toJson(ok.status)),
      fmt::format(R"({{"success":true,"available":true,"automatic":false,"currentVersion":"15.0.9",)"
                  R"("latestVersion":"15.1.0","platform":"linux","arch":"amd64",)"
                  R"("downloadUrl":"https://{0}/Quillpost/V15/nbr-linux-amd64.tar.gz",)"
                  R"("releaseUrl":"https://{0}/notes/15.1.0","message":"发现新版本 15.1.0，可下载更新包并手动安装"}})",
                  updateHost()));
  CheckResult bad = checker("missing.ini")->Check(Context::background());
  EXPECT_EQ(
      common::encode(toJson(bad.status)),
      R"({"success":false,"available":false,"automatic":false,"currentVersion":"15.0.9","platform":"linux",)"
      R"("arch":"amd64","errorCode":"update_manifest_unavailable","message":"检查更新失败：HTTP 404 Not Found"})");
}

TEST_F(UpdateCheck, RefusedBeforeAnyRequest) {
  const std::string host(updateHost());
  const std::string rule = "只允许 " + host + " 的固定 HTTPS 发布路径";
  struct Case {
    std::string manifestURL;
    std::string current;
    std::string errorCode;
    std::string message;
  };
  // The first three break the URL rule one way each: a query, plain HTTP, and another host. The
  // last has a good URL but a version of blanks only.
  const Case cases[] = {
      {url("newer.ini") + "?v=2", "15.0.9", "update_manifest_unavailable", "检查更新失败：" + rule},
      {fmt::format("http://{}:{}/Quillpost/V15/newer.ini", host, server->port()), "15.0.9",
       "update_manifest_unavailable", "检查更新失败：" + rule},
      {fmt::format("https://127.0.0.1:{}/Quillpost/V15/newer.ini", server->port()), "15.0.9",
       "update_manifest_unavailable", "检查更新失败：" + rule},
      {url("newer.ini"), "  ", "update_manifest_unavailable", "检查更新失败：当前版本为空"},
  };
  // Taken before the loop, so an unchanged log afterwards shows that no case reached the server.
  std::string before = requests();
  for (const Case& c : cases) {
    auto k = checker("newer.ini", c.current);
    k->ManifestURL = c.manifestURL;
    CheckResult r = k->Check(Context::background());
    EXPECT_FALSE(r.status.success);
    EXPECT_EQ(r.status.errorCode, c.errorCode);
    EXPECT_EQ(r.status.message, c.message);
  }
  EXPECT_EQ(requests(), before);

  // A running version that cannot be compared: fetched, but not a success.
  CheckResult r = checker("newer.ini", "15")->Check(Context::background());
  // The version 15 has too few parts to compare, so the error arises after the manifest was read,
  // and latestVersion is already filled in.
  EXPECT_FALSE(r.status.success);
  EXPECT_EQ(r.status.errorCode, "update_version_invalid");
  EXPECT_EQ(r.status.message, "版本信息无效：版本主段数量无效");
  EXPECT_EQ(r.status.latestVersion, "15.1.0");
}

TEST_F(UpdateCheck, UntrustedCertificateIsRefused) {
  for (std::string ca : {(dir / "other.pem").string(), std::string()}) {  // another authority; the system's
    auto k = checker("newer.ini");
    k->Client.caFile = ca;
    CheckResult r = k->Check(Context::background());
    EXPECT_FALSE(r.status.success) << ca;
    EXPECT_EQ(r.status.errorCode, "update_manifest_unavailable");
    EXPECT_TRUE(r.status.message.starts_with("检查更新失败：")) << r.status.message;
    // Any transport error would share the prefix; the word certificate shows that the TLS check
    // was what refused.
    EXPECT_NE(r.status.message.find("certificate"), std::string::npos) << r.status.message;
  }
}

TEST_F(UpdateCheck, SlowServerEndsPromptly) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    milliseconds deadline;       // of the caller's context; 0 for none
    milliseconds cancelAfter;    // 0 for never
    milliseconds clientTimeout;  // 0 for the default
    std::string message;
  };
  const Case cases[] = {
      {"deadline", 300ms, 0ms, 0ms, "检查更新失败：context deadline exceeded"},
      {"cancel", 0ms, 300ms, 0ms, "检查更新失败：context canceled"},
      {"client timeout", 0ms, 0ms, 300ms, "检查更新失败：Operation timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = checker("slow");
    if (c.clientTimeout.count()) k->Client.timeout = c.clientTimeout;
    auto ctx = c.deadline.count() ? Context::withTimeout(Context::background(), c.deadline)
                                  : Context::withCancel(Context::background());
    std::thread canceller;
    if (c.cancelAfter.count())
      canceller = std::thread([ctx, &c] {
        // c is captured by reference, which holds because the thread is joined before the loop
        // moves on; a std::thread destroyed while still joinable would also end the program.
        std::this_thread::sleep_for(c.cancelAfter);
        ctx->cancel();
      });
    auto start = steady_clock::now();
    CheckResult r = k->Check(ctx);
    auto took = steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(r.status.errorCode, "update_manifest_unavailable");
    EXPECT_TRUE(r.status.message.starts_with(c.message)) << r.status.message;
    // The trigger comes at 300 ms, so this allows 1.2 s for the request to notice it and end.
    EXPECT_LT(took, 1500ms);
  }
}

TEST_F(UpdateCheck, ProxyFollowsThePolicy) {
  // The closing space ends the port, so a longer port number that begins with the same digits does
  // not match.
  const std::string target = fmt::format("CONNECT {}:{} ", updateHost(), server->port());
  const std::string proxyURL = fmt::format("http://127.0.0.1:{}", proxy->port());
  // Whatever the environment says, libcurl must only ever use what the policy gives it.
  setenv("https_proxy", proxyURL.c_str(), 1);
  setenv("HTTPS_PROXY", proxyURL.c_str(), 1);
  setenv("ALL_PROXY", proxyURL.c_str(), 1);
  // This would exclude the update host, so the case that expects the proxy would fail if the
  // environment were consulted; the three variables above would break the cases that expect none.
  setenv("no_proxy", std::string(updateHost()).c_str(), 1);
  struct Case {
    const char* name;
    bool use;
    proxyenv::ProxyConfig config;
    bool viaProxy;
  };
  const Case cases[] = {
      {"flag off", false, {"", proxyURL, ""}, false},
      {"flag on", true, {"", proxyURL, ""}, true},
      {"flag on, host excluded", true, {"", proxyURL, std::string(updateHost())}, false},
      {"flag on, only a plain-HTTP proxy", true, {proxyURL, "", ""}, false},
      {"flag on, nothing configured", true, {"", "", ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = checker("newer.ini");
    k->Client.proxyConfig = c.config;
    k->SetUseProxyEnvironment(c.use);
    // The proxy log grows over all cases, so only what is added after this point belongs to the
    // current check.
    size_t before = proxied().size();
    CheckResult r = k->Check(Context::background());
    EXPECT_TRUE(r.status.success) << r.status.message;
    std::string seen = proxied().substr(before);
    EXPECT_EQ(seen.find(target) != std::string::npos, c.viaProxy) << seen;
    if (!c.viaProxy) {
      EXPECT_EQ(seen, "");
    }
  }
  // The environment belongs to the whole process, so the variables are removed before other tests
  // run.
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");
  unsetenv("no_proxy");
}

TEST_F(UpdateCheck, ConcurrentChecksShareTheChecker) {
  // Four threads call Check on this one object at once, so per-call state kept in the checker
  // could show up as a wrong result.
  auto k = checker("newer.ini");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (k->Check(Context::background()).status.available) ++ok;
    });
  // All threads must end before ok is read and before k and ok, captured by reference, go out of
  // scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
}

}  // namespace
}  // namespace nbr::appupdate
