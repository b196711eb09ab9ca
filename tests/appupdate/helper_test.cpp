// Start-up pieces of the updater: helper and resume options, the result file, the executable
// check, the health marker, the recovery check and the cleaning of the update folder.

#include "appupdate/helper.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "appupdate/manager.h"
#include "common/json.h"
#include "common/sha256.h"

namespace nbr::appupdate {
namespace {

namespace fs = std::filesystem;

// Has the length of a SHA-256 digest in hex, so it passes the shape check on options, yet it
// differs from the digest of the bytes that the executable test writes.
const std::string Hash(64, 'a');

// A file that cannot be opened yields an empty string rather than an exception, so the caller's
// check on the content is what reports it.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own folder, so result files, markers and journals from one test cannot show
// up in another.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array, and it is
    // copied into dir after the call has filled in the real name.
    char tmpl[] = "/tmp/nbr-update-helper-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST(HelperOptions, Table) {
  // These three options are valid by themselves, so an error in a row comes from what that row
  // adds or leaves out.
  const std::vector<std::string> base = {"--update-journal=/j.json", "--update-parent-pid=12",
                                         "--update-target-exe=frontend"};
  // Extras go after the base options. As a later option replaces an earlier one, a row such as
  // "target dot-dot" overrides the good target instead of competing with it.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = base;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool helper;
    std::string error;
  };
  // A normal helper run needs an expected version and a full-length hash: "ab" is refused just as
  // if the hash were absent. A recovery run is accepted without either. The target must be a bare
  // file name, the pid plain decimal digits, and the journal path not blank.
  const Case cases[] = {
      {"no helper flag", with({"--update-expected-version=15.1.0"}), false, ""},
      {"no health check", with({"--nbr-update-helper"}), true, "helper 缺少新版本健康校验参数"},
      {"short hash",
       with({"--nbr-update-helper", "--update-expected-version=15.1.0", "--update-expected-exe-sha256=ab"}), true,
       "helper 缺少新版本健康校验参数"},
      {"complete",
       with({"--nbr-update-helper", "--update-expected-version=15.1.0", "--update-expected-exe-sha256=" + Hash}), true,
       ""},
      {"recovery needs no health check", with({"--nbr-update-recover"}), true, ""},
      {"target with folder", with({"--nbr-update-recover", "--update-target-exe=bin/frontend"}), true,
       "helper 参数无效"},
      {"target dot-dot", with({"--nbr-update-recover", "--update-target-exe=.."}), true, "helper 参数无效"},
      {"pid not decimal", with({"--nbr-update-recover", "--update-parent-pid=0x12"}), true, "helper 参数无效"},
      {"pid negative", with({"--nbr-update-recover", "--update-parent-pid=-3"}), true, "helper 参数无效"},
      {"blank journal", with({"--nbr-update-recover", "--update-journal= "}), true, "helper 参数无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelperParse p = ParseHelperOptions(c.args);
    EXPECT_EQ(p.isHelper, c.helper);
    EXPECT_EQ(p.error ? p.error->text() : "", c.error);
    // A refused or non-helper command line must give back default options, so that the base
    // journal, pid and target are not half applied.
    if (p.error || !p.isHelper) {
      EXPECT_EQ(p.options, HelperOptions{});
    }
  }
  // Mixes a repeated pid, an empty result path and a stray word in one line. None of them may stop
  // the options after them from being read.
  HelperParse p = ParseHelperOptions(with({"--nbr-update-recover", "--update-parent-pid=99", "--update-result-path=",
                                           "--update-resume-running", "ignored", "--update-cleanup-dir=/c"}));
  EXPECT_EQ(p.options.parentPID, 99);  // the later one wins
  EXPECT_TRUE(p.options.recover);
  EXPECT_TRUE(p.options.resumeRunning);
  EXPECT_EQ(p.options.cleanupDir, "/c");
  EXPECT_EQ(p.options.targetExe, "frontend");
}

TEST(ResumeOptions, Table) {
  struct Case {
    std::vector<std::string> args;
    Resume want;
  };
  // A health marker flag without "=" sets nothing. When the marker is repeated, the last one
  // counts even if empty, so "/a" followed by an empty value ends as the default Resume.
  const Case cases[] = {
      {{}, {}},
      {{"--startup-hidden", "--update-health-marker"}, {}},
      {{"--update-health-marker=/m", "--update-resume-running", "--update-service-installed",
        "--update-expected-version=15.1.0", "--update-expected-exe-sha256=" + Hash},
       {"/m", true, true, "15.1.0", Hash}},
      {{"--update-health-marker=/a", "--update-health-marker="}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseResume(c.args), c.want);
}

TEST(CutUtf8, Boundaries) {
  const std::string han = "中";  // three bytes
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  // The limit counts bytes, and a character that would be split is dropped whole. "ab" plus the
  // three-byte character is 5 bytes: limits 3 and 4 fall inside the character and leave "ab",
  // while 5 keeps it all. Two such characters are 6 bytes, so limit 4 keeps the first one.
  const Case cases[] = {
      {"abc", 3, "abc"},     {"abcd", 3, "abc"},          {"ab" + han, 3, "ab"},
      {"ab" + han, 4, "ab"}, {"ab" + han, 5, "ab" + han}, {han + han, 4, han},
  };
  for (const Case& c : cases) EXPECT_EQ(cutUtf8(c.text, c.limit), c.want) << c.text << " " << c.limit;
}

TEST_F(TempDir, ResultWrittenOnceReadOnce) {
  // The updates folder does not exist yet, so WriteResult has to create it.
  const std::string path = dir / "updates/update-result.json";
  struct Case {
    std::string name;
    std::string message;
    std::string stored;  // "" when nothing is written
  };
  const std::string longAscii(5000, 'x');
  // 4095 + 3 = 4098 bytes, with the 4096-byte limit falling inside the last character, so the
  // stored message ends at 4095.
  const std::string cutHan = std::string(4095, 'y') + "中";
  const Case cases[] = {
      {"plain", "  更新失败  ", "更新失败"},
      {"5000 bytes", longAscii, longAscii.substr(0, 4096)},
      {"character across the limit", cutHan, std::string(4095, 'y')},
      {"another platform's driver", "新版本已启动，但无法删除备份中的 WinDivert64.sys", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The spaces around the state are deliberate: they must be trimmed before the state is checked
    // and stored.
    ASSERT_TRUE(WriteResult(path, " failed ", c.message));
    auto r = consumeResultAt(path);
    ASSERT_TRUE(r) << r.error().text();
    // The write still reports success for such a message. The earlier rows consumed their files,
    // so nothing old can be picked up here.
    if (c.stored.empty()) {
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->state, "failed");
    EXPECT_EQ((*r)->message, c.stored);
    EXPECT_TRUE((*r)->createdAt.ends_with("Z"));
    EXPECT_FALSE(fs::exists(path));  // shown for one run only
    auto again = consumeResultAt(path);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
  }
  EXPECT_EQ(WriteResult(path, "ok", "x").error().text(), "更新结果无效");
  EXPECT_EQ(WriteResult(path, "failed", " ").error().text(), "更新结果无效");
  // Both the state and the message would be refused with a real path, so the blank path has to be
  // noticed before they are validated.
  EXPECT_TRUE(WriteResult(" ", "bogus", ""));  // no path: nothing to do
}

TEST_F(TempDir, InvalidResultFileStays) {
  const std::string path = dir / "update-result.json";
  // The JSON around the message takes 47 bytes, which makes the file exactly 8192 bytes. Its
  // message of 8145 bytes is longer than WriteResult would store, but reading limits the size of
  // the whole file.
  const std::string padded = R"({"state":"failed","message":")" + std::string(8192 - 47, 'm') + R"(","createdAt":"x"})";
  ASSERT_EQ(padded.size(), 8192u);
  struct Case {
    std::string name;
    std::string content;
    bool valid;
  };
  // The 8193-byte row adds one trailing space, which is still legal JSON, so it is the size alone
  // that gets it refused.
  const Case cases[] = {
      {"8192 bytes", padded, true},
      {"8193 bytes", padded + " ", false},
      {"empty", "", false},
      {"other state", R"({"state":"succeeded","message":"m","createdAt":"x"})", false},
      {"blank message", R"({"state":"failed","message":"  ","createdAt":"x"})", false},
      {"not JSON", "failed", false},
      {"array", "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before it is read. Truncating matters because a refused file from the previous row is still
    // there.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    auto r = consumeResultAt(path);
    if (c.valid) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_TRUE(r->has_value());
      EXPECT_FALSE(fs::exists(path));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "更新结果文件无效");
      EXPECT_TRUE(fs::exists(path));
    }
  }
}

TEST_F(TempDir, ResultJsonShape) {
  const std::string path = dir / "r.json";
  ASSERT_TRUE(WriteResult(path, "failed", "坏了"));
  // Decoding and encoding again keeps the comparison independent of the spacing in the file, while
  // the order of the keys is still checked.
  auto json = common::decodeValue(readAll(path));
  ASSERT_TRUE(json);
  std::string text = common::encode(*json);
  EXPECT_TRUE(text.starts_with(R"({"state":"failed","message":"坏了","createdAt":")")) << text;
}

TEST(TimeStamp, TrailingZerosDropped) {
  using namespace std::chrono;
  // A whole day as the base lets each line add its own precision: 120 ms prints as .12, one
  // nanosecond needs all nine digits, and whole seconds have no fraction at all.
  sys_days day = year(2026) / 12 / 16;
  EXPECT_EQ(timeStamp(day + 1h), "2026-12-16T01:00:00Z");
  EXPECT_EQ(timeStamp(day + 1h + 120ms), "2026-12-16T01:00:00.12Z");
  EXPECT_EQ(timeStamp(day + nanoseconds(1)), "2026-12-16T00:00:00.000000001Z");
}

TEST_F(TempDir, ExecutableCheckAndHealthMarker) {
  const std::string exe = dir / "frontend";
  std::ofstream(exe) << "program bytes";
  const std::string sum = common::sha256Hex("program bytes");
  struct Case {
    std::string expectedVersion;
    std::string expectedHash;
    std::string executable;
    std::string error;
  };
  std::string upper = sum;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The running version is 15.0.9. A leading "v" and upper-case hex digits still match. An empty
  // expected version counts as a mismatch, not as "skip the check", which is why that message ends
  // with nothing after the last word.
  const Case cases[] = {
      {"15.0.9", sum, exe, ""},
      {"v15.0.9", upper, exe, ""},
      {"", sum, exe, "新主程序版本不匹配：得到 15.0.9，期望 "},
      {"15.1.0", sum, exe, "新主程序版本不匹配：得到 15.0.9，期望 15.1.0"},
      {"15.0.9", Hash, exe, "新主程序 SHA-256 与已校验更新包不一致"},
      {"15.0.9", sum, dir, "不是普通文件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectedVersion + " " + c.executable);
    auto st = ValidateCurrentExecutable(c.expectedVersion, c.expectedHash, "15.0.9", c.executable);
    EXPECT_EQ(st ? "" : st.error().text(), c.error);
  }

  const std::string marker = dir / "deep/er/health.json";
  // A blank marker path counts as success, so a start that nobody is waiting on is not an error.
  // The next call must create both missing parent folders.
  ASSERT_TRUE(SignalHealthy(" ", "15.0.9", exe));
  ASSERT_TRUE(SignalHealthy(marker, "15.0.9", exe));
  std::string text = readAll(marker);
  EXPECT_TRUE(
      text.starts_with(R"({"schemaVersion":1,"version":"15.0.9","executableSHA256":")" + sum + R"(","createdAt":")"))
      << text;
  // Any temporary file used while writing the marker must be gone, leaving the marker alone in its
  // folder.
  for (const auto& e : fs::directory_iterator(dir / "deep/er")) EXPECT_EQ(e.path().filename(), "health.json");
}

TEST_F(TempDir, HelperAndRecoveryOnThisPlatform) {
  const std::string result = dir / "r/update-result.json";
  HelperOptions o;
  // Without a result path the error is just returned. Once the path is set, the same error is also
  // written there, with a prefix saying that the transaction could not be locked.
  EXPECT_EQ(runHelper(o, nullptr).error().text(), "当前平台不支持自动安装");
  EXPECT_FALSE(fs::exists(result));
  o.resultPath = result;
  EXPECT_EQ(runHelper(o, nullptr).error().text(), "当前平台不支持自动安装");
  auto r = consumeResultAt(result);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->message, "更新 helper 无法锁定事务：当前平台不支持自动安装");

  Manager m(nullptr, "/x", dir, dir / "dl");
  fs::create_directories(m.updatesDir());
  // With no journal there is nothing to recover: the call succeeds with false and leaves no result
  // to show.
  auto none = m.LaunchRecovery();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(m.ResultPath()));

  std::ofstream(fs::path(m.updatesDir()) / "update-journal.json") << "{}";
  // The second round shows that a failed recovery keeps the journal. ConsumeResult has removed the
  // first result by then, so the second message must come from a new attempt.
  for (int start = 0; start < 2; ++start) {
    auto launched = m.LaunchRecovery();
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().text(), "当前平台不支持自动安装");
    auto shown = m.ConsumeResult();
    ASSERT_TRUE(shown && shown->has_value());
    EXPECT_EQ((*shown)->message, "更新恢复未执行，请保留 updates 与备份目录：当前平台不支持自动安装");
  }
}

TEST_F(TempDir, StartCleaning) {
  const fs::path u = dir / "updates";
  // Each entry differs from a removable one in one respect: staging-2 holds a file, one helper
  // name is a folder, one lacks "-helper-" and one has another prefix. The empty staging-1 and the
  // helper with the upper-case extension are the two that go.
  auto lay = [&] {
    fs::create_directories(u / "staging-1");
    fs::create_directories(u / "staging-2");
    std::ofstream(u / "staging-2/keep") << "x";
    fs::create_directories(u / "Nimbarra-9-helper-dir.exe");
    for (const char* f :
         {"Nimbarra-15.1-helper-1.EXE", "Nimbarra-helper.exe", "other-helper-.exe", "update-result.json"}) {
      std::ofstream(u / f) << "x";
    }
  };
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(u)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  };
  lay();
  cleanUpdatesDir(u);
  EXPECT_EQ(names(), (std::vector<std::string>{"Nimbarra-9-helper-dir.exe", "Nimbarra-helper.exe", "other-helper-.exe",
                                               "staging-2", "update-result.json"}));
  // Puts back what the first cleaning removed. With a journal present the same two entries must
  // survive, since an unfinished update may still need them.
  lay();
  std::ofstream(u / "update-journal.json") << "{}";
  cleanUpdatesDir(u);
  EXPECT_TRUE(fs::exists(u / "staging-1"));
  EXPECT_TRUE(fs::exists(u / "Nimbarra-15.1-helper-1.EXE"));
  cleanUpdatesDir(dir / "missing");  // nothing to clean, nothing fails
}

TEST_F(TempDir, OpenBeforeAnyDownload) {
  Manager m(nullptr, "/x", dir, dir / "dl");
  // The outcome carries a path and a status side by side, so a refusal has to leave the path empty
  // as well as give the reason.
  OpenOutcome o = m.OpenDownloadedLocation();
  EXPECT_EQ(o.path, "");
  EXPECT_EQ(o.status.error().text(), "本次运行尚未下载更新包");
  DownloadOutcome d = m.Download(common::Context::background(), nullptr);
  EXPECT_EQ(d.path.error().text(), "当前平台不支持手动更新包下载");
}

}  // namespace
}  // namespace nbr::appupdate
