/*
 * Checks a resource bundle from the text of its manifest up to the files on disk. DecodeManifest
 * turns text into a Manifest, ValidateManifest holds that against an expected version and
 * platform, and Verify starts from a folder and also compares file content with the listed size
 * and digest. The BundleOnDisk tests begin with an intact bundle, change one thing and call
 * verify(). Error texts are compared exactly where they are fixed, so they also show which check
 * refused the bundle.
 */
#include "serviceinstall/resourcebundle/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/sha256.h"
#include "temp_dir.h"

namespace nbr::resourcebundle {
namespace {

using nbr::testing::TempDir;

// Builds one manifest entry whose size and digest are computed from the content, so it matches a
// file written with the same string. The name goes in without escaping and must not hold quotes or
// backslashes.
std::string entry(const std::string& name, const std::string& content) {
  return R"({"name":")" + name + R"(","size":)" + std::to_string(content.size()) + R"(,"sha256":")" +
         common::sha256Hex(content) + R"("})";
}

// The resources text is placed inside the JSON array as it is, so a caller with several entries
// has to supply the commas.
std::string manifestText(const std::string& resources, const std::string& version = "15.0.9") {
  return R"({"schemaVersion":1,"version":")" + version + R"(","os":"linux","arch":"amd64","resources":[)" + resources +
         "]}";
}

TEST(DecodeManifest, StrictReading) {
  const std::string good = manifestText(entry("nimbarra.cli", "x"));
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // prefix; empty for success
  } cases[] = {
      {"plain", good, ""},
      {"trailing white space", good + " \n\t\r\n", ""},
      {"second object", good + "{}", "服务资源清单包含额外内容"},
      {"trailing garbage", good + "x", "服务资源清单包含额外内容"},
      {"unknown top-level key", R"({"schemaVersion":1,"extra":1})", "解析服务资源清单: "},
      {"unknown entry key", R"({"resources":[{"name":"a","mode":1}]})", "解析服务资源清单: "},
      {"fractional size", R"({"resources":[{"name":"a","size":1.5}]})", "解析服务资源清单: "},
      {"exponent schema", R"({"schemaVersion":1e0})", "解析服务资源清单: "},
      {"size beyond int64", R"({"resources":[{"name":"a","size":18446744073709551615}]})", "解析服务资源清单: "},
      {"string size", R"({"resources":[{"name":"a","size":"1"}]})", "解析服务资源清单: "},
      {"top-level array", "[]", "解析服务资源清单: "},
      {"truncated", good.substr(0, good.size() - 2), "解析服务资源清单: "},
      {"empty", "", "解析服务资源清单: "},
  };
  // Reading is strict about form as well as value. 1e0 equals 1 but is refused as an integer, and
  // 18446744073709551615 is 2^64-1, beyond the int64 maximum of 9223372036854775807. White space
  // may follow the object; anything else there gets its own error instead of the parse error.
  for (const Case& c : cases) {
    auto m = DecodeManifest(c.text);
    if (c.error.empty()) {
      // The streamed text is evaluated only if the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(m) << c.name << ": " << m.error().text();
    } else {
      ASSERT_FALSE(m) << c.name;
      // Only the prefix is compared, because details from the parser follow it.
      EXPECT_TRUE(m.error().text().starts_with(c.error)) << c.name << ": " << m.error().text();
    }
  }
}

TEST(ValidateManifest, RulesInOrder) {
  // Has the right form for a digest: 64 lower-case hex digits. Validation looks at the form alone,
  // as no file is involved here.
  const std::string h(64, 'a');
  // An empty sha stands for the valid digest h, so a row names a digest only when the digest is
  // what it tests.
  auto r = [&](std::string name, int64_t size = 1, std::string sha = "") {
    return Resource{std::move(name), size, sha.empty() ? h : sha};
  };
  auto m = [&](std::vector<Resource> rs, std::string version = "15.0.9") {
    return Manifest{1, version, "linux", "amd64", std::move(rs)};
  };
  struct Case {
    const char* name;
    Manifest manifest;
    std::string error;
  } cases[] = {
      {"only the daemon", m({r("nimbarra.cli")}), ""},
      {"complete", m({r("NBR_rules.ini"), r("iframe_api"), r("iframe_api.js"), r("nimbarra.caddy"), r("nimbarra.cli")}),
       ""},
      {"schema", Manifest{2, "15.0.9", "linux", "amd64", {r("nimbarra.cli")}}, "服务资源清单 schema 不支持: 2"},
      {"version with space", m({r("nimbarra.cli")}, "15 0"), "服务资源清单的版本或目标标识无效"},
      {"os too long", Manifest{1, "15.0.9", std::string(17, 'l'), "amd64", {r("nimbarra.cli")}},
       "服务资源清单的版本或目标标识无效"},
      {"other version", m({r("nimbarra.cli")}, "15.0.8"), "服务资源版本不匹配: 15.0.8"},
      {"other os", Manifest{1, "15.0.9", "darwin", "amd64", {r("nimbarra.cli")}}, "服务资源系统不匹配: darwin"},
      {"other arch", Manifest{1, "15.0.9", "linux", "arm64", {r("nimbarra.cli")}}, "服务资源架构不匹配: arm64"},
      {"no entries", m({}), "服务资源清单条目数量无效"},
      {"seventeen entries", m(std::vector<Resource>(17, r("nimbarra.cli"))), "服务资源清单条目数量无效"},
      {"name of 129 bytes", m({r(std::string(129, 'a'))}), "服务资源条目无效: " + std::string(129, 'a')},
      {"dot", m({r(".")}), "服务资源条目无效: ."},
      {"dot dot", m({r("..")}), "服务资源条目无效: .."},
      {"space in name", m({r("a b")}), "服务资源条目无效: a b"},
      {"slash in name", m({r("a/b")}), "服务资源条目无效: a/b"},
      {"non-ASCII name", m({r("ä")}), "服务资源条目无效: ä"},
      {"zero size", m({r("nimbarra.cli", 0)}), "服务资源条目无效: nimbarra.cli"},
      {"over 1 GiB", m({r("nimbarra.cli", MaxResourceBytes + 1)}), "服务资源条目无效: nimbarra.cli"},
      {"duplicate", m({r("nimbarra.cli"), r("nimbarra.cli")}), "服务资源条目必须唯一且按名称排序"},
      {"descending", m({r("nimbarra.cli"), r("nimbarra.caddy")}), "服务资源条目必须唯一且按名称排序"},
      {"installer listed", m({r("nbr-service-installer"), r("nimbarra.cli")}),
       "服务资源不在平台白名单: nbr-service-installer"},
      {"upper-case digest", m({r("nimbarra.cli", 1, std::string(64, 'A'))}), "服务资源 SHA-256 无效: nimbarra.cli"},
      {"63 digits", m({r("nimbarra.cli", 1, std::string(63, 'a'))}), "服务资源 SHA-256 无效: nimbarra.cli"},
      {"65 digits", m({r("nimbarra.cli", 1, std::string(65, 'a'))}), "服务资源 SHA-256 无效: nimbarra.cli"},
      {"non-hex digit", m({r("nimbarra.cli", 1, std::string(63, 'a') + "g")}), "服务资源 SHA-256 无效: nimbarra.cli"},
      {"daemon missing", m({r("iframe_api"), r("iframe_api.js")}), "服务资源缺少必需文件: nimbarra.cli"},
      {"caddy without rules", m({r("nimbarra.caddy"), r("nimbarra.cli")}),
       "服务资源组不完整: nimbarra.caddy, NBR_rules.ini"},
      {"iframe half", m({r("iframe_api.js"), r("nimbarra.cli")}), "服务资源组不完整: iframe_api, iframe_api.js"},
  };
  // Some rows break several rules, and the expected text shows which is tested first. Seventeen
  // equal entries report the count, not the duplicates; a 17-character system name is an invalid
  // identifier, not a mismatch; a bad name is reported before the list of permitted names is
  // consulted. Sorting goes by bytes, so NBR_rules.ini precedes iframe_api, and nimbarra.cli
  // before nimbarra.caddy is descending.
  for (const Case& c : cases) {
    auto st = ValidateManifest(c.manifest, ServiceBundleExpectation("15.0.9"));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
  }
  // An empty expected version accepts any valid version.
  EXPECT_TRUE(ValidateManifest(m({r("nimbarra.cli")}, "99.1-beta+2"), ServiceBundleExpectation("")));
}

TEST(Manifest, HasAndEntry) {
  Manifest m{1, "1", "linux", "amd64", {{"a", 1, "x"}, {"b", 2, "y"}}};
  EXPECT_TRUE(m.Has("b"));
  // Names are matched with letter case.
  EXPECT_FALSE(m.Has("B"));
  ASSERT_TRUE(m.Entry("b"));
  EXPECT_EQ(m.Entry("b")->Size, 2);
  EXPECT_FALSE(m.Entry("c"));
}

// A bundle on disk: the daemon and a manifest that pins it.
class BundleOnDisk : public ::testing::Test {
 protected:
  // gtest creates a new fixture for each test, so changes made to the bundle in one test do not
  // reach another.
  void SetUp() override {
    dir_.write("b/nimbarra.cli", daemon_);
    writeManifest(manifestText(entry("nimbarra.cli", daemon_)));
  }
  void writeManifest(const std::string& text) { dir_.write("b/nbr-service-manifest.json", text); }
  std::string bundle() const { return dir_ / "b"; }
  // Reads the folder again on each call, so a test can change files and call it repeatedly.
  common::Result<Manifest> verify() { return Verify(bundle(), ServiceBundleExpectation("15.0.9")); }

  TempDir dir_;
  std::string daemon_ = "#!/bin/sh\necho daemon\n";
};

TEST_F(BundleOnDisk, AcceptsAnIntactBundle) {
  auto m = verify();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Version, "15.0.9");
  EXPECT_TRUE(m->Has("nimbarra.cli"));
}

TEST_F(BundleOnDisk, RefusesTamperedContentOfTheSameSize) {
  std::string changed = daemon_;
  // Replacing one character keeps the length, so the size comparison cannot notice the change and
  // only the digest can.
  changed[0] = '?';
  dir_.write("b/nimbarra.cli", changed);
  auto m = verify();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "服务资源 nimbarra.cli 完整性校验失败");
}

TEST_F(BundleOnDisk, RefusesAGrownFile) {
  // A wrong size gives the same message as a wrong digest.
  dir_.write("b/nimbarra.cli", daemon_ + "x");
  ASSERT_FALSE(verify());
  EXPECT_EQ(verify().error().text(), "服务资源 nimbarra.cli 完整性校验失败");
}

TEST_F(BundleOnDisk, RefusesAnEmptyResourceWhileHashing) {
  // An empty file is refused while it is being read, before any comparison with the manifest,
  // hence the different message.
  dir_.write("b/nimbarra.cli", "");
  auto m = verify();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "验证服务资源 nimbarra.cli: 资源不是受信普通文件或大小无效");
}

TEST_F(BundleOnDisk, NeverFollowsLinks) {
  // A resource that is a link to an identical file.
  dir_.write("real", daemon_);
  // symlink() fails if the name already exists, so the regular file has to go first.
  unlink((bundle() + "/nimbarra.cli").c_str());
  // The target has the very bytes the manifest lists, so size and digest would match; the refusal
  // is due to the link alone.
  ASSERT_EQ(symlink((dir_ / "real").c_str(), (bundle() + "/nimbarra.cli").c_str()), 0);
  ASSERT_FALSE(verify());
  EXPECT_EQ(verify().error().text(), "验证服务资源 nimbarra.cli: 资源不是受信普通文件或大小无效");

  // A manifest that is a link to a valid manifest.
  dir_.write("b/nimbarra.cli", daemon_);
  std::string m = bundle() + "/nbr-service-manifest.json";
  // Moves the valid manifest aside and puts a link to it under the old name, so its content stays
  // correct.
  ASSERT_EQ(rename(m.c_str(), (dir_ / "manifest").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "manifest").c_str(), m.c_str()), 0);
  ASSERT_FALSE(verify());
  EXPECT_EQ(verify().error().text(), "服务资源清单不是受信普通文件或大小无效");

  // A bundle folder that is a link.
  ASSERT_EQ(symlink(bundle().c_str(), (dir_ / "linked").c_str()), 0);
  // The manifest inside is still a link from the step above, yet the error names the folder, so
  // the folder is checked first.
  auto viaLink = Verify(dir_ / "linked", ServiceBundleExpectation("15.0.9"));
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().text(), "服务资源目录不是受信普通目录");
}

TEST_F(BundleOnDisk, ManifestSizeLimits) {
  std::string text = manifestText(entry("nimbarra.cli", daemon_));
  struct Case {
    size_t size;
    bool ok;
  } cases[] = {{0, false}, {65536, true}, {65537, false}};
  for (const Case& c : cases) {
    // Pads with spaces, which the decoder accepts after the object, so that only the size varies.
    // The limit is inclusive: 65536 bytes pass and 65537 do not. Zero is handled apart because the
    // unsigned subtraction would wrap around.
    writeManifest(c.size == 0 ? "" : text + std::string(c.size - text.size(), ' '));
    auto m = verify();
    EXPECT_EQ(static_cast<bool>(m), c.ok) << c.size;
    if (!c.ok) {
      EXPECT_EQ(m.error().text(), "服务资源清单不是受信普通文件或大小无效") << c.size;
    }
  }
}

TEST_F(BundleOnDisk, MissingFolderAndMissingManifestKeepTheSystemError) {
  auto missing = Verify(dir_ / "nowhere", ServiceBundleExpectation("15.0.9"));
  ASSERT_FALSE(missing);
  // The system error must survive in the result, so that callers can tell an absent bundle from a
  // damaged one.
  EXPECT_TRUE(common::isNotExist(missing.error()));
  unlink((bundle() + "/nbr-service-manifest.json").c_str());
  auto noManifest = verify();
  ASSERT_FALSE(noManifest);
  EXPECT_TRUE(noManifest.error().text().starts_with("读取服务资源清单: "));
  // The added prefix must not hide the cause: isNotExist still recognises it.
  EXPECT_TRUE(common::isNotExist(noManifest.error()));
}

TEST_F(BundleOnDisk, EncodedManifestReadsBack) {
  Manifest m{1,
             "15.0.9",
             "linux",
             "amd64",
             {{"nimbarra.cli", static_cast<int64_t>(daemon_.size()), common::sha256Hex(daemon_)}}};
  // The encoder's output has to pass the strict decoder and the validation rules as well as match
  // the file on disk.
  writeManifest(EncodeManifest(m));
  auto back = verify();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Resources.at(0).SHA256, m.Resources[0].SHA256);
}

}  // namespace
}  // namespace nbr::resourcebundle
