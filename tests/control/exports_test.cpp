/*
 * Checks what a caller gets back, and what the desktop shell is asked to do, when a certificate or
 * diagnostics bundle is exported and when a link or support page is opened. Most tests put lambdas
 * into ShellHooks, hand them to a ControlService pointed at the fixture's simulated daemon, then
 * compare the returned record with what the lambdas captured. The failure table instead feeds
 * handmade answers straight to the save functions. The last test drives the opener by explicit
 * polls and changes the daemon's state between them, so its steps depend on their order.
 */
#include "frontend/control/exports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "frontend/control/about_links.h"
#include "frontend/control/control_service.h"
#include "frontend/control/support_page_opener.h"
#include "sim_fixture.h"

namespace nbr::frontend {
namespace {

using namespace std::chrono_literals;
namespace bc = backendclient;
using SaveResult = common::Result<std::string>;

class ExportsTest : public testing::SimDaemonTest {
 protected:
  // The tests' hooks capture locals by reference, so declare those locals before the service that
  // may call them.
  std::shared_ptr<ControlService> service(ShellHooks hooks) {
    ControlServiceParts parts;
    parts.reconcileAtStartup = false;
    auto s = std::make_shared<ControlService>(bc::Config{daemon_->descriptorPath(), options_.credentialFile, {}},
                                              std::move(parts));
    s->installShellHooks(hooks);
    return s;
  }
};

TEST_F(ExportsTest, SaveHookOutcomes) {
  // Rows are filled by position, so a new field must go in the same place in every row. An empty
  // certMessage means the text is not compared.
  struct Case {
    const char* name;
    bool hook;
    std::function<SaveResult()> save;
    bool ok;
    std::string certMessage;  // "PATH" stands for the chosen path
    std::string diagMessage;
    bool cancelled;
    bool keepsData;
  };
  // The hook's result picks the outcome: a path means saved, an empty string means cancelled but
  // still ok, and an error is appended to the message. With no hook the two exports differ: the
  // certificate still succeeds and hands its data back, while diagnostics fails.
  Case cases[] = {
      {"saved", true, [] { return SaveResult("/tmp/chosen.file"); }, true, "根证书已保存到 /tmp/chosen.file",
       "日志已导出：/tmp/chosen.file", false, false},
      {"cancelled", true, [] { return SaveResult(""); }, true, "已取消导出根证书", "已取消导出日志", true, false},
      {"write failed", true, [] { return SaveResult(std::unexpected(common::Error::make("disk full"))); }, false,
       "无法保存根证书：disk full", "无法保存日志：disk full", false, false},
      {"no hook", false, nullptr, true, "", "当前界面无法保存日志", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> saved;
    ShellHooks hooks;
    // Records the call before producing the outcome, so cancelled and failed rows also leave two
    // entries to inspect.
    auto save = [&](const std::string& name, const std::string& bytes) {
      saved.emplace_back(name, bytes);
      return c.save();
    };
    // Both hooks share one lambda, so the order of the export calls below decides that saved[0] is
    // the certificate and saved[1] the diagnostics.
    if (c.hook) hooks.saveCertificate = hooks.saveDiagnostics = save;
    auto s = service(hooks);

    bc::CertificateExportResult cert = s->ExportRootCertificate("auto");
    EXPECT_EQ(cert.ok, c.ok) << cert.message;
    EXPECT_EQ(cert.cancelled, c.cancelled);
    EXPECT_EQ(!cert.dataBase64.empty(), c.keepsData);
    if (!c.certMessage.empty()) {
      EXPECT_EQ(cert.message, c.certMessage);
    }
    if (!c.ok) {
      EXPECT_EQ(cert.errorCode, "certificate_export_save_failed");
    }

    bc::DiagnosticsBundle diag = s->ExportDiagnostics("auto");
    // In the row without a hook c.ok is true but this expects true && false, that is false.
    EXPECT_EQ(diag.ok, c.ok && c.hook) << diag.message;
    EXPECT_EQ(diag.message, c.diagMessage);
    EXPECT_TRUE(diag.dataBase64.empty());
    if (c.hook) {
      ASSERT_EQ(saved.size(), 2u);
      EXPECT_EQ(saved[0].first, cert.fileName);
      EXPECT_TRUE(saved[0].second.starts_with("-----BEGIN CERTIFICATE-----")) << saved[0].second.substr(0, 40);
      EXPECT_TRUE(saved[1].first.ends_with(".zip")) << saved[1].first;
      // A zip begins with the bytes PK, whose base64 form begins UEs, so this tells decoded bytes
      // from encoded text.
      EXPECT_TRUE(saved[1].second.starts_with("PK")) << "not the decoded zip";
    }
  }
}

// The failures between the daemon's answer and the saved file, which a daemon that answers at all
// cannot cause: the client encodes what it received, and only a lost working folder stops the
// saved path being made absolute.
TEST(ExportFailures, CodesAndMessages) {
  // Starts out as a success, so a false ok in the result must come from the save step.
  const auto answer = [](std::string data) {
    bc::CertificateExportResult r;
    r.ok = true;
    r.fileName = "export.bin";
    r.dataBase64 = std::move(data);
    return r;
  };
  ControlServiceParts parts;
  parts.reconcileAtStartup = false;
  // Built from an error instead of a config. Its exports report a fixed message, not the "no home"
  // text.
  ControlService noPaths(std::unexpected(common::Error::make("no home")), parts);
  struct Case {
    const char* name;
    // The decode rows each break base64 differently: "%%%%" is outside the alphabet, "-_-_" has a
    // valid length but uses the URL alphabet, and "UEs" lacks its closing "=". "UEsFBg==" is valid
    // and decodes to four bytes, so that row gets past decoding.
    std::function<bc::CertificateExportResult(const SaveFile&)> run;
    const char* code;
    const char* message;
    bool saved;
  } cases[] = {
      {"certificate not base64", [&](const SaveFile& save) { return saveCertificateExport(answer("%%%%"), save); },
       "certificate_export_decode_failed", "根证书导出数据无效", false},
      {"certificate with the URL alphabet",
       [&](const SaveFile& save) { return saveCertificateExport(answer("-_-_"), save); },
       "certificate_export_decode_failed", "根证书导出数据无效", false},
      {"diagnostics without padding", [&](const SaveFile& save) { return saveDiagnosticsExport(answer("UEs"), save); },
       "diagnostics_export_decode_failed", "日志导出数据无效", false},
      {"diagnostics saved relative to a removed folder",
       [&](const SaveFile& save) {
         // An open descriptor is the way back, and later tests need a working folder that exists.
         int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         char tmpl[] = "/tmp/nbr-export-cwd-XXXXXX";
         EXPECT_NE(mkdtemp(tmpl), nullptr);
         EXPECT_EQ(chdir(tmpl), 0);
         // Linux lets a process remove its own working folder, after which getcwd fails with
         // ENOENT. This must happen before the save.
         std::filesystem::remove(tmpl);
         auto r = saveDiagnosticsExport(answer("UEsFBg=="), save);
         EXPECT_EQ(fchdir(back), 0);
         close(back);
         return r;
       },
       "diagnostics_export_path_failed", "无法确认日志保存路径：getcwd: No such file or directory", true},
      {"certificate without paths", [&](const SaveFile&) { return noPaths.ExportRootCertificate("auto"); },
       "platform_paths_unavailable", "无法定位控制服务目录", false},
      {"diagnostics without paths", [&](const SaveFile&) { return noPaths.ExportDiagnostics("auto"); },
       "platform_paths_unavailable", "无法定位控制服务目录", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool saved = false;
    // Returns a relative name, so the path step has to ask for the working folder. The flag shows
    // whether a failure came before or after the hook ran.
    bc::CertificateExportResult r = c.run([&](const std::string&, const std::string&) {
      saved = true;
      return SaveResult("bundle.zip");
    });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorCode, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(r.dataBase64.empty());
    EXPECT_TRUE(r.savedPath.empty());
    EXPECT_EQ(saved, c.saved);
  }
}

TEST_F(ExportsTest, DiagnosticsPathIsMadeAbsolute) {
  ShellHooks hooks;
  // The path is both relative and untidy: from /work it must become /work/out/bundle.zip. The test
  // creates no out folder.
  hooks.saveDiagnostics = [](const std::string&, const std::string&) { return SaveResult("out/./bundle.zip"); };
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  bc::DiagnosticsBundle diag = service(hooks)->ExportDiagnostics("auto");
  EXPECT_EQ(diag.savedPath, std::string(cwd) + "/out/bundle.zip");
}

TEST_F(ExportsTest, AboutLinks) {
  std::vector<std::string> opened;
  ShellHooks hooks;
  // Records the address before failing, so the caddy attempt counts too.
  hooks.openURL = [&](const std::string& url) -> common::Status {
    opened.push_back(url);
    if (url.find("caddy") != std::string::npos) return common::fail("no browser");
    return {};
  };
  auto s = service(hooks);
  struct Case {
    const char* key;
    bool success;
    const char* code;
    const char* message;
  } cases[] = {
      {"author", true, "", "已打开系统浏览器"},
      {"port-help", true, "", "已打开系统浏览器"},
      {"caddy", false, "browser_open_failed", "no browser"},
      {"nope", false, "about_link_invalid", "未知的关于页链接"},
  };
  for (const auto& c : cases) {
    DirectoryActionResult r = s->OpenAboutLink(c.key);
    EXPECT_EQ(r.success, c.success) << c.key;
    EXPECT_EQ(r.errorCode, c.code) << c.key;
    EXPECT_EQ(r.message, c.message) << c.key;
    EXPECT_TRUE(r.path.empty());
  }
  // Three of the four keys reach the hook; "nope" is rejected before it.
  EXPECT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0], aboutLinkAddress("author").value());
  // Having no hook gives a different code from a hook that fails.
  EXPECT_EQ(service({})->OpenAboutLink("author").errorCode, "browser_unavailable");
}

TEST_F(ExportsTest, SupportPageOpensOncePerRun) {
  bc::Client client(bc::Config{daemon_->descriptorPath(), options_.credentialFile, {}});
  std::vector<std::string> opened;
  std::atomic<bool> starting{false};
  SupportPageOpener opener(&client, {[&](const std::string& url) -> common::Status {
                                       opened.push_back(url);
                                       return common::fail("no browser");  // reported as opened all the same
                                     },
                                     [&] { return starting.load(); }});
  auto ctx = common::Context::background();
  const std::string page = std::string(kMakerSiteRoot) + "support?x=1";

  // Uses the same id as the accepted offer below, so a refused address must not use up that id.
  daemon_->setSupportPending(std::make_pair(uint64_t{7}, std::string("https://evil.example/") + "support"));
  opener.poll(ctx);
  EXPECT_TRUE(opened.empty()) << "only the maker's site";

  daemon_->setSupportPending(std::make_pair(uint64_t{7}, page));
  // The offer is held back, not dropped: the same pending page opens once the flag clears.
  starting = true;
  opener.poll(ctx);
  EXPECT_TRUE(opened.empty()) << "not while the window starts the engine";
  starting = false;
  // Cleared here so that the count below covers just the poll that opens the page.
  daemon_->clearJournal();
  opener.poll(ctx);
  ASSERT_EQ(opened, std::vector<std::string>{page});
  size_t completes = 0;
  // One completion is expected even though the open hook returned a failure.
  for (const auto& e : daemon_->journal()) completes += e.method == "POST" && e.target.find("/v1/support/") == 0;
  EXPECT_EQ(completes, 1u);

  daemon_->setSupportPending(std::make_pair(uint64_t{7}, page));  // offered again: not opened again
  opener.poll(ctx);
  EXPECT_EQ(opened.size(), 1u);
}

}  // namespace
}  // namespace nbr::frontend
