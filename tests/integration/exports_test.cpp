// File answers (root certificate, diagnostics bundle) and the benchmark message, against the
// simulated daemon: the name rules, the size caps and the extended file name.

#include <gtest/gtest.h>

#include <optional>

#include "common/base64.h"
#include "sim_fixture.h"

namespace nbr::backendclient {
namespace {

using nbr::testing::SimDaemonTest;

class ExportsTest : public SimDaemonTest {
 protected:
  Ctx ctx() const { return common::Context::background(); }
};

constexpr size_t kMiB = 1024 * 1024;

TEST_F(ExportsTest, FileNamesAndSizesOfBothExports) {
  // An unset optional differs from an empty string: unset keeps what the daemon sends, while ""
  // replaces it with an empty header value or a 0-byte body.
  struct Case {
    const char* what;
    bool certificate;
    std::optional<std::string> disposition;  // none: the daemon's own
    std::optional<std::string> body;         // none: the daemon's own
    bool ok;
    const char* fileName;  // when ok
  };
  // Exactly at the cap: 20 * 1,048,576 = 20,971,520 bytes must pass, and the last case adds one
  // byte to go past it.
  const std::string twentyMiB(20 * kMiB, 'z');
  // An extended name wins over the plain one. If it does not decode, as with %FF, which is not
  // valid UTF-8, the plain name is used; if it decodes to nothing or to ".", the certificate
  // export fails without going back to the plain name. Diagnostics are more lenient: a missing
  // name or "." still succeeds with the file name ".", and an empty body is accepted. Neither
  // export takes an inline disposition.
  const Case cases[] = {
      {"certificate as sent", true, std::nullopt, std::nullopt, true, "Nimbarra_Root_CA.crt"},
      {"extended name preferred", true,
       "attachment; filename=\"plain.crt\"; filename*=UTF-8''%E6%A0%B9%E8%AF%81%E4%B9%A6.crt", std::nullopt, true,
       "根证书.crt"},
      {"extended name alone", true, "attachment; filename*=utf-8''Root%20CA.pem", std::nullopt, true, "Root CA.pem"},
      {"extended name with folders", true, "attachment; filename*=UTF-8''..%2F..%2Fetc%2Froot.crt", std::nullopt, true,
       "root.crt"},
      {"undecodable extended name", true, "attachment; filename=\"plain.crt\"; filename*=UTF-8''%FF.crt", std::nullopt,
       true, "plain.crt"},
      {"extended name \".\"", true, "attachment; filename*=UTF-8''%2E", std::nullopt, false, ""},
      {"extended name empty", true, "attachment; filename=\"plain.crt\"; filename*=UTF-8''", std::nullopt, false, ""},
      {"name \".\"", true, "attachment; filename=\".\"", std::nullopt, false, ""},
      {"no file name", true, "attachment", std::nullopt, false, ""},
      {"no disposition", true, "", std::nullopt, false, ""},
      {"inline", true, "inline; filename*=UTF-8''a.crt", std::nullopt, false, ""},
      {"0-byte certificate", true, std::nullopt, "", false, ""},
      {"diagnostics as sent", false, std::nullopt, std::nullopt, true, nullptr},
      {"diagnostics without a name", false, "attachment", std::nullopt, true, "."},
      {"diagnostics named \".\"", false, "attachment; filename=\".\"", std::nullopt, true, "."},
      {"diagnostics extended name", false, "attachment; filename*=UTF-8''nbr%20%E8%AF%8A%E6%96%AD.zip", std::nullopt,
       true, "nbr 诊断.zip"},
      {"diagnostics inline", false, "inline; filename=\"a.zip\"", std::nullopt, false, ""},
      {"empty diagnostics", false, std::nullopt, "", true, nullptr},
      {"diagnostics of 20 MiB", false, std::nullopt, twentyMiB, true, nullptr},
      {"diagnostics past 20 MiB", false, std::nullopt, twentyMiB + "z", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One daemon serves all the cases, so a fault left from the previous case would change this
    // one.
    daemon_->clearFaults();
    const char* route = c.certificate ? "/v1/cert/export" : "/v1/diagnostics/export";
    // Cases that override nothing add no fault and get the daemon's real answer.
    if (c.disposition || c.body) {
      simdaemon::Fault f = fault(route, "*");
      f.contentDisposition = c.disposition;
      f.body = c.body;
      daemon_->addFault(f);
    }
    CertificateExportResult r =
        c.certificate ? client().ExportRootCertificate(ctx(), "auto") : client().ExportDiagnostics(ctx(), "auto");
    // A mismatch here ends the whole test, so the later cases do not run.
    ASSERT_EQ(r.ok, c.ok) << r.message;
    if (!c.ok) {
      // Plain errors: the other transport was tried too.
      EXPECT_EQ(r.errorCode, "control_unreachable");
      continue;
    }
    EXPECT_EQ(r.message, c.certificate ? "根证书已准备好" : "诊断包已生成");
    EXPECT_EQ(r.mimeType, c.certificate ? "application/x-pem-file" : "application/zip");
    // A null fileName stands for the daemon's own diagnostics name, of which only the prefix is
    // checked.
    if (c.fileName) {
      EXPECT_EQ(r.fileName, c.fileName);
    } else {
      EXPECT_TRUE(r.fileName.starts_with("nbr-diagnostics-")) << r.fileName;
    }
    if (c.body) {
      // Padded Base64 takes 4 characters for every 3 bytes begun: 20,971,520 bytes give 6,990,507
      // groups and 27,962,028 characters, and an empty body gives 0. A body cut short on the way
      // would show up as a shorter text.
      EXPECT_EQ(r.dataBase64.size(), 4 * ((c.body->size() + 2) / 3));
    }
  }
}

// The two providers cover both forms of the message: fastly ends with one group keeping its old
// result, so the second clause appears; akamai has none, and the clause is dropped rather than
// shown with a zero.
TEST_F(ExportsTest, BenchmarkMessageNamesTheKeptGroupsOnlyWhenThereAreAny) {
  daemon_->setCdnBenchmarkDuration(10);
  struct Case {
    const char* provider;
    const char* message;
  };
  const Case cases[] = {
      {"fastly", "CDN 优选完成：3 个测速分组已更新，1 个分组保留原结果"},
      {"akamai", "CDN 优选完成：1 个测速分组已更新"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    // Read again for each provider, because the benchmark call is given the revision and settings
    // it starts from, and the previous round may have changed them.
    ConfigResult config = client().GetConfig(ctx(), "auto");
    ASSERT_TRUE(config.ok) << config.message;
    CDNBenchmarkResult r =
        client().BenchmarkCDNProvider(ctx(), "auto", config.config.revision, config.config.settings, c.provider);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, c.message);
  }
}

}  // namespace
}  // namespace nbr::backendclient
