// Package downloads against a real local HTTPS server listening on several loopback addresses,
// with timings shrunk so that cuts and retries happen within a second.

#include "appupdate/download.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "appupdate/manager.h"
#include "appupdate/official_url.h"
#include "background_process.h"
#include "common/sha256.h"
#include "test_pki.h"

namespace nbr::appupdate {
namespace {

namespace fs = std::filesystem;
using common::Context;
using namespace std::chrono_literals;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string randomBytes(size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on every run, since the standard defines this generator's
  // output exactly; the cast keeps the low 8 bits of each 32-bit number.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::vector<std::string> listDir(const fs::path& d) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PackageFileName, Table) {
  const std::string base = "https://" + std::string(updateHost()) + "/Quillpost/V15/";
  struct Case {
    std::string url;
    std::string want;  // "" when refused
  };
  // The name is judged after percent decoding, so %2F counts as a slash and %0A as a line break.
  // The extension is checked without regard to case, so ZIP passes, and the last entry shows that
  // letters outside ASCII are allowed.
  const Case cases[] = {
      {base + "Nimbarra.AppImage", "Nimbarra.AppImage"},
      {base + "Nimbarra%20Setup.ZIP", "Nimbarra Setup.ZIP"},
      {base + "n.dmg", "n.dmg"},
      {base + "Nimbarra.exe", ""},
      {base + "Nimbarra", ""},
      {base, ""},
      {base + "a%2Fb.zip", ""},
      {base + "a%5Cb.zip", ""},
      {base + "a%3Ab.zip", ""},
      {base + "a%00b.zip", ""},
      {base + "a%0Ab.zip", ""},
      {base + "a%1Bb.zip", ""},
      {base + "a%7Fb.zip", ""},
      {base + "..%2F.zip", ""},
      // Invisible format characters reorder or hide what a terminal shows.
      {base + "Nimbarra%E2%80%AEgpj.zip", ""},  // U+202E
      {base + "a%E2%80%8Bb.zip", ""},           // U+200B
      {base + "%EF%BB%BFa.zip", ""},            // U+FEFF
      {base + "a%C2%ADb.zip", ""},              // U+00AD
      {base + "a%F3%A0%80%81b.zip", ""},        // U+E0001
      {base + "a%C2%9Bb.zip", ""},              // U+009B, a C1 control
      {base + "%E6%9B%B4%E6%96%B0-%C3%A9.zip", "更新-é.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = packageFileName(c.url);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "更新包文件名无效");
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(packageFileName("::not a url").error().text(), "更新包下载地址无效");
}

TEST(FormatDuration, Table) {
  // 3723 s is 3600 + 120 + 3, so 1h2m3s. Zero seconds are still written after a larger unit, as in
  // 1m0s, and below one second the unit becomes ms, except for zero itself, which is 0s.
  const std::pair<std::chrono::milliseconds, std::string> cases[] = {
      {60s, "1m0s"}, {20s, "20s"}, {3723s, "1h2m3s"}, {300ms, "300ms"}, {1500ms, "1.5s"}, {0ms, "0s"}};
  for (const auto& [d, want] : cases) EXPECT_EQ(formatDuration(d), want);
}

TEST(UserDownloadDir, Table) {
  char tmpl[] = "/tmp/nbr-userdirs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path cfg = tmpl;
  struct Case {
    std::string file;  // empty: no user-dirs.dirs
    std::string want;
  };
  // A value counts only when quoted and, with $HOME replaced, absolute. $HOME/ alone names the
  // home folder itself and falls back to Downloads, as do the relative and unquoted forms.
  const Case cases[] = {
      {"", "/home/u/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", "/home/u/Téléchargements"},
      {"# c\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", "/home/u/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/u/Downloads"},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", "/home/u/Downloads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove(cfg / "user-dirs.dirs");
    if (!c.file.empty()) std::ofstream(cfg / "user-dirs.dirs") << c.file;
    EXPECT_EQ(userDownloadDir("/home/u", cfg), c.want);
  }
  fs::remove_all(cfg);
}

TEST(DialPlan, RotationAndAvoidance) {
  DialPlan plan;
  std::vector<std::string> list = plan.addresses({"10.0.0.1", "10.0.0.2"});
  // Four workers dialling one after another in index order.
  std::vector<DialPlan::Lease> leases;
  std::vector<std::string> got;
  for (size_t w = 0; w < 4; ++w) {
    leases.push_back(plan.reserve(w, list, {}));
    plan.connected(w, leases.back().address);
    got.push_back(leases.back().address);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.2"}));
  // Worker 0 reconnects while the others still hold theirs: it avoids its last address.
  leases[0].release();
  leases[0].release();  // once only
  EXPECT_EQ(plan.reserve(0, list, {}).address, "10.0.0.2");
  // Already tried in this dial: skipped; nothing left: no address.
  EXPECT_EQ(plan.reserve(1, list, {"10.0.0.1"}).address, "10.0.0.2");
  EXPECT_EQ(plan.reserve(1, list, {"10.0.0.1", "10.0.0.2"}).address, "");
  // Addresses seen before stay in the list after the fresh ones, eight at most.
  EXPECT_EQ(plan.addresses({"10.0.0.3"}), (std::vector<std::string>{"10.0.0.3", "10.0.0.1", "10.0.0.2"}));
  std::vector<std::string> many;
  for (int i = 10; i < 20; ++i) many.push_back(fmt::format("10.0.1.{}", i));
  // The ten fresh addresses are followed by the three remembered ones, giving 13: the cap of eight
  // applies to what is remembered, not to the list returned. The next call brings nothing new and
  // so returns just those eight.
  EXPECT_EQ(plan.addresses(many).size(), 13u);
  EXPECT_EQ(plan.addresses({}).size(), 8u);
}

// Addresses the server listens on; the first one also takes the probe and single streams.
const std::vector<std::string> Addresses = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
constexpr int64_t Big = 5 * 1024 * 1024 + 123;
// The largest size that is still fetched in one stream; threshold.zip, one byte longer, is the
// smallest fetched in ranges.
constexpr int64_t Small = RangeDownloadThreshold - 1;

class PackageDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/nbr-update-download-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::string err = testing::makeTestPKI(dir, std::string(updateHost()));
    ASSERT_EQ(err, "");
    fs::create_directories(dir / "www");
    big = randomBytes(Big, 1);
    small = randomBytes(Small, 2);
    threshold = randomBytes(RangeDownloadThreshold, 3);
    std::ofstream(dir / "www/Nimbarra.AppImage", std::ios::binary) << big;
    std::ofstream(dir / "www/small.zip", std::ios::binary) << small;
    std::ofstream(dir / "www/threshold.zip", std::ios::binary) << threshold;
    server = new testing::BackgroundProcess;
    ASSERT_TRUE(server->start({"/usr/bin/python3", NBR_UPDATE_SERVER_SCRIPT, "packages", dir / "server.pem",
                               dir / "server.key", dir / "www", "127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4"}));
    proxy = new testing::BackgroundProcess;
    ASSERT_TRUE(proxy->start(
        {"/usr/bin/python3", NBR_UPDATE_SERVER_SCRIPT, "proxy", std::to_string(server->port()), dir / "proxy.log"}));
  }

  static void TearDownTestSuite() {
    delete proxy;
    delete server;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void SetUp() override {
    // Tests with a table call SetUp again for each case, to get an unused folder name and an empty
    // request log. The counter is static because a new fixture object is made per test. The folder
    // itself is not created, so Download has to do it unless the test does.
    out = dir / ("out-" + std::to_string(counter++));
    fs::remove(dir / "www/requests.log");
  }

  static std::string url(const std::string& behaviour, const std::string& file) {
    // The behaviour is a path segment before the file name, so it picks how the server answers
    // without changing the name the package is saved under.
    return fmt::format("https://{}:{}/Quillpost/V15/{}/{}", updateHost(), server->port(), behaviour, file);
  }

  static std::string manifestFor(const std::string& version) {
    return fmt::format("[NBR]\nschemaversion=1\nversion={}\n[linux-amd64]\nurl={}\nsha256={}\nsize={}\nroot=Nimbarra\n",
                       version, url("plain", "Nimbarra.AppImage"), common::sha256Hex(big), Big);
  }

  static proxyenv::HTTPClient client() {
    proxyenv::HTTPClient c;
    c.policy = std::make_shared<proxyenv::Policy>();
    c.caFile = dir / "ca.pem";
    c.proxyConfig = proxyenv::ProxyConfig{};
    return c;
  }

  static DownloadTuning tuning() {
    DownloadTuning t;
    // The speed and silence limits are about a second, so a bad address is dropped well inside the
    // 20 s limit of run. The check interval is a tenth of that, so a stall is noticed soon after
    // its limit passes.
    t.checkInterval = 100ms;
    t.lowDuration = 1000ms;
    t.idleDuration = 1200ms;
    t.headerTimeout = 1200ms;
    t.retryBase = 20ms;
    t.progressInterval = 50ms;
    t.lookup = [](const std::string&) { return Addresses; };
    return t;
  }

  struct Outcome {
    common::Result<std::string> saved;
    std::vector<DownloadProgress> reports;
  };

  Outcome run(const Release& r, const proxyenv::HTTPClient& c, std::chrono::milliseconds limit = 20s,
              std::function<void(const DownloadProgress&)> also = {}) {
    Outcome o;
    // The list is locked in case reports arrive on several threads. The extra callback runs
    // outside the lock and must do its own locking.
    std::mutex mu;
    auto ctx = Context::withTimeout(Context::background(), limit);
    o.saved = Download(
        ctx, c, r, out, MaxPackageSize,
        [&](const DownloadProgress& p) {
          {
            std::lock_guard lock(mu);
            o.reports.push_back(p);
          }
          if (also) also(p);
        },
        tuning());
    return o;
  }

  // Requests logged as {address, range}, in order.
  static std::vector<std::pair<std::string, std::string>> requests() {
    // Each log line has three fields split by blanks: address, range and path. A request without a
    // range is logged with "-" in the second field, so the three stay aligned; the path is read
    // only to move on.
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(readAll(dir / "www/requests.log"));
    std::string address, range, path;
    while (in >> address >> range >> path) out.emplace_back(address, range);
    return out;
  }

  static inline fs::path dir;
  static inline std::string big, small, threshold;
  static inline testing::BackgroundProcess* server = nullptr;
  static inline testing::BackgroundProcess* proxy = nullptr;
  static inline int counter = 0;
  fs::path out;
};

// "bytes=A-B" of every request but the probe.
std::vector<std::string> ranges(const std::vector<std::pair<std::string, std::string>>& log) {
  std::vector<std::string> out;
  for (const auto& [address, range] : log) {
    if (range != "bytes=0-0") out.push_back(range);
  }
  return out;
}

TEST_F(PackageDownload, SavesVerifiedPackage) {
  struct Case {
    std::string behaviour;
    std::string file;
    size_t rangedRequests;     // requests with a range other than the probe's, at least
    size_t wholeRequests;      // requests without any range
    bool recutOnOtherAddress;  // the range first served by 127.0.0.3 was finished elsewhere
  };
  // The table follows the choice of method. From the threshold on, four ranges are fetched; below
  // it, or when the server offers no ranges, one stream. With range200 a range is tried, then the
  // whole file is fetched instead. An address that is slow or silent costs at least one range
  // more, hence five.
  const Case cases[] = {
      {"plain", "Nimbarra.AppImage", 4, 0, false},
      {"plain", "threshold.zip", 4, 0, false},
      {"plain", "small.zip", 0, 1, false},
      {"norange", "Nimbarra.AppImage", 0, 1, false},
      {"range200", "Nimbarra.AppImage", 1, 1, false},
      {"slow@127.0.0.3", "Nimbarra.AppImage", 5, 0, true},
      {"silent@127.0.0.3", "Nimbarra.AppImage", 5, 0, true},
      {"mute@127.0.0.3", "Nimbarra.AppImage", 5, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour + "/" + c.file);
    SetUp();
    const std::string& body = c.file == "small.zip" ? small : c.file == "threshold.zip" ? threshold : big;
    Release r{url(c.behaviour, c.file), common::sha256Hex(body), static_cast<int64_t>(body.size())};
    Outcome o = run(r, client());
    ASSERT_TRUE(o.saved) << o.saved.error().text();
    EXPECT_EQ(*o.saved, (out / c.file).string());
    EXPECT_TRUE(readAll(*o.saved) == body);
    EXPECT_EQ(listDir(out), std::vector<std::string>{c.file});
    struct stat st {};
    ASSERT_EQ(stat(o.saved->c_str(), &st), 0);
    // An AppImage is run directly and needs the execute bits; an archive does not.
    EXPECT_EQ(st.st_mode & 0777, c.file.ends_with(".AppImage") ? 0755u : 0644u);
    ASSERT_FALSE(o.reports.empty());
    EXPECT_EQ(o.reports.front().downloadedBytes, 0);
    EXPECT_EQ(o.reports.back().downloadedBytes, r.Size);
    EXPECT_EQ(o.reports.back().percent, 100.0);
    EXPECT_EQ(o.reports.back().totalBytes, r.Size);

    auto log = requests();
    size_t whole = std::count_if(log.begin(), log.end(), [](const auto& e) { return e.second == "-"; });
    EXPECT_GE(ranges(log).size(), c.rangedRequests);
    // Without faults the count is exact, so a needless retry fails the test. With a bad address
    // the number of retries depends on timing, so five is only a lower bound.
    if (c.rangedRequests == 4) {
      EXPECT_EQ(ranges(log).size(), 4u);
    }
    EXPECT_EQ(whole, c.wholeRequests);
    if (c.rangedRequests >= 4) {
      std::set<std::string> used;
      for (const auto& e : log) used.insert(e.first);
      EXPECT_EQ(used, (std::set<std::string>(Addresses.begin(), Addresses.end())));
    }
    if (c.recutOnOtherAddress) {
      // Whichever range the bad address served first was finished elsewhere, from where it stopped.
      auto bounds = [](const std::string& range) {
        // Splits off the start and keeps the end with its dash: bytes=100-299 has the dash at 9,
        // so the start is the 3 characters from 6, 100, and the rest is -299. A range that is
        // taken up again keeps its end while its start moves on, so equal ends mean the same
        // range.
        size_t dash = range.find('-');
        return std::pair{std::stoll(range.substr(6, dash - 6)), range.substr(dash)};
      };
      std::string firstOn3, laterElsewhere;
      for (const auto& [address, range] : log) {
        if (range == "-" || range == "bytes=0-0") continue;
        // Only the first range of the bad address is followed; requests with the same end that
        // come later in the log, from another address, are its continuation, and the last of them
        // is kept.
        if (address == "127.0.0.3" && firstOn3.empty()) {
          firstOn3 = range;
        } else if (address != "127.0.0.3" && !firstOn3.empty() && bounds(range).second == bounds(firstOn3).second) {
          laterElsewhere = range;
        }
      }
      ASSERT_NE(firstOn3, "");
      ASSERT_NE(laterElsewhere, "");
      EXPECT_GE(bounds(laterElsewhere).first, bounds(firstOn3).first);
      if (c.behaviour.starts_with("slow")) {
        EXPECT_GT(bounds(laterElsewhere).first, bounds(firstOn3).first);  // the bytes that came are kept
      }
    }
  }
}

TEST_F(PackageDownload, FailuresLeaveNothing) {
  const std::string size = std::to_string(Small);
  struct Case {
    std::string name;
    Release release;
    std::chrono::milliseconds limit;
    std::string wantPrefix;
    std::string wantPart;
    bool requested;
  };
  // Cases run from faults in the content, through those in the response, to those in the release
  // record itself. The last three have requested false, since name, hash form and size are checked
  // before the network is used. The 64 letters A are a well-formed hash and so fail only on
  // comparison.
  const Case cases[] = {
      {"wrong hash, ranges",
       {url("plain", "Nimbarra.AppImage"), std::string(64, 'a'), Big},
       20s,
       "更新包 SHA-256 不匹配",
       "",
       true},
      {"wrong hash, one stream",
       {url("plain", "small.zip"), std::string(64, 'A'), Small},
       20s,
       "更新包 SHA-256 不匹配",
       "",
       true},
      // The byte past the declared size stops the stream at once: nothing more is written.
      {"one byte longer",
       {url("extra", "small.zip"), common::sha256Hex(small), Small},
       20s,
       "内容超过大小限制",
       "",
       true},
      {"declared longer",
       {url("plain", "small.zip"), common::sha256Hex(small), Small + 1},
       1500ms,
       "更新包单流下载失败: ",
       fmt::format("更新包大小不匹配：得到 {}，期望 {}", Small, Small + 1),
       true},
      {"range longer than asked",
       {url("rangeextra", "Nimbarra.AppImage"), common::sha256Hex(big), Big},
       20s,
       "更新包分片 ",
       "更新包分片超过声明大小",
       true},
      {"missing",
       {url("plain", "gone.zip"), common::sha256Hex(small), Small},
       20s,
       "更新包 HTTP 状态异常: 404",
       "",
       true},
      {"exe", {url("plain", "setup.exe"), common::sha256Hex(small), Small}, 20s, "更新包文件名无效", "", false},
      {"bad hash", {url("plain", "small.zip"), "abc", Small}, 20s, "更新包 SHA-256 无效", "", false},
      {"too big",
       {url("plain", "small.zip"), common::sha256Hex(small), MaxPackageSize + 1},
       20s,
       "更新包超过大小限制",
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Outcome o = run(c.release, client(), c.limit);
    ASSERT_FALSE(o.saved);
    EXPECT_TRUE(o.saved.error().text().starts_with(c.wantPrefix)) << o.saved.error().text();
    EXPECT_NE(o.saved.error().text().find(c.wantPart), std::string::npos) << o.saved.error().text();
    // A release refused early may leave no folder at all, and directory_iterator throws on a
    // missing one, so existence is asked first.
    EXPECT_EQ(fs::exists(out) ? listDir(out) : std::vector<std::string>{}, std::vector<std::string>{});
    EXPECT_EQ(requests().empty(), !c.requested);
  }
}

TEST_F(PackageDownload, TakenNameGetsNextFreeOne) {
  // The plain name and number 1 are taken, so the next free name has 2, placed before the
  // extension.
  fs::create_directories(out);
  std::ofstream(out / "Nimbarra.AppImage") << "old";
  std::ofstream(out / "Nimbarra (1).AppImage") << "older";
  Release r{url("plain", "Nimbarra.AppImage"), common::sha256Hex(big), Big};
  Outcome o = run(r, client());
  ASSERT_TRUE(o.saved) << o.saved.error().text();
  EXPECT_EQ(*o.saved, (out / "Nimbarra (2).AppImage").string());
  EXPECT_TRUE(readAll(out / "Nimbarra.AppImage") == "old");
  EXPECT_TRUE(readAll(out / "Nimbarra (1).AppImage") == "older");
  EXPECT_TRUE(readAll(*o.saved) == big);
  struct stat st {};
  ASSERT_EQ(stat(o.saved->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(PackageDownload, ProxyOnlyWhenPreferred) {
  for (bool use : {false, true}) {
    SCOPED_TRACE(use);
    SetUp();
    fs::remove(dir / "proxy.log");
    proxyenv::HTTPClient c = client();
    c.proxyConfig->httpsProxy = fmt::format("http://127.0.0.1:{}", proxy->port());
    auto policy = std::make_shared<proxyenv::Policy>();
    policy->Set(use);
    c.policy = policy;
    Release r{url("plain", "Nimbarra.AppImage"), common::sha256Hex(big), Big};
    Outcome o = run(r, c);
    ASSERT_TRUE(o.saved) << o.saved.error().text();
    std::string tunnels = readAll(dir / "proxy.log");
    // The probe and four ranges, each on its own tunnel.
    size_t count = 0;
    for (size_t at = tunnels.find("CONNECT "); at != std::string::npos; at = tunnels.find("CONNECT ", at + 1)) ++count;
    EXPECT_EQ(count, use ? 5u : 0u) << tunnels;
  }
}

TEST_F(PackageDownload, CancelRemovesPartialFile) {
  auto ctx = Context::withCancel(Context::background());
  Release r{url("rate=262144", "Nimbarra.AppImage"), common::sha256Hex(big), Big};
  DownloadTuning t = tuning();
  std::atomic<bool> cancelled{false};
  auto saved = Download(
      ctx, client(), r, out, MaxPackageSize,
      [&](const DownloadProgress& p) {
        // exchange lets one report do the cancelling, even if several pass 256 KiB together. The
        // file is over 5 MiB, so most of it is still missing then.
        if (p.downloadedBytes > 256 * 1024 && !cancelled.exchange(true)) ctx->cancel();
      },
      t);
  ASSERT_FALSE(saved);
  // The error must keep its kind through any wrapping, so that callers can tell a cancelled
  // download from a failed one.
  EXPECT_TRUE(saved.error().is(common::ErrorKind::Canceled)) << saved.error().text();
  EXPECT_TRUE(cancelled.load());
  EXPECT_EQ(listDir(out), std::vector<std::string>{});
}

// Writes `text` to `path`; false when it could not.
bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  // Closing flushes the buffer, so good also covers a write the kernel refuses only then, as it
  // can for the files under /proc.
  f.close();
  return f.good();
}

// A download folder that fills up: in a child process with its own user and mount namespaces,
// `out` becomes a 6 MiB tmpfs holding 3 MiB of other files, too little for either package.
TEST_F(PackageDownload, FullDiskFailsClearlyAndTheNextDownloadSucceeds) {
  fs::create_directories(out);
  // The child's assertions would be lost with it, so it sends its findings as lines of text
  // through this pipe; no text means that all went well.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Read before the fork, because after unshare and before the maps are written these calls no
  // longer return the real ids.
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    auto note = [&](const std::string& what) { (void)!write(fds[1], (what + "\n").data(), what.size() + 1); };
    // Order matters: the new user namespace gives the right to mount, setgroups must be denied
    // before an unprivileged process may write gid_map, and / is made private so that the tmpfs
    // does not show up outside. Status 77 tells the parent that the system does not allow this.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
        !writeFile("/proc/self/gid_map", fmt::format("0 {} 1", gid)) ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("nbr-full", out.c_str(), "tmpfs", 0, "size=6m") != 0)
      _exit(77);
    // 3 << 20 is 3 MiB, so about 3 of the 6 MiB stay free while big needs over 5.
    std::ofstream(out / "other", std::ios::binary) << std::string(3 << 20, 'x');
    const std::string full = std::string("写入更新包失败: ") + std::strerror(ENOSPC);
    for (const char* file : {"Nimbarra.AppImage", "small.zip"}) {
      const std::string& body = std::string(file) == "small.zip" ? small : big;
      Outcome o = run({url("plain", file), common::sha256Hex(body), static_cast<int64_t>(body.size())}, client());
      if (o.saved) {
        note(fmt::format("{}: saved on a full disk", file));
      } else if (o.saved.error().text().find(full) == std::string::npos) {
        note(fmt::format("{}: unclear error: {}", file, o.saved.error().text()));
      }
      if (listDir(out) != std::vector<std::string>{"other"}) note(fmt::format("{}: files left behind", file));
    }
    // This frees enough for the package of just over 5 MiB, provided that the earlier failures
    // left no space in use.
    fs::remove(out / "other");
    Outcome o = run({url("plain", "Nimbarra.AppImage"), common::sha256Hex(big), Big}, client());
    if (!o.saved) note("with room: " + o.saved.error().text());
    if (o.saved && readAll(*o.saved) != big) note("with room: wrong content");
    // _exit skips the rest of the test run and its teardown, which in the child would kill the
    // shared server and delete the folder.
    _exit(0);
  }
  // While the parent held a write end, read would never return 0 and the loop below would not end.
  close(fds[1]);
  std::string notes;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n > 0) notes.append(buf, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  close(fds[0]);
  int status = 0;
  // Waiting after the pipe is drained avoids a deadlock with a child blocked on a full pipe.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user and mount namespaces here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(notes, "");
}

TEST_F(PackageDownload, ManagerChecksDownloadsAndOpensTheFolder) {
  std::ofstream(dir / "www/newer.ini") << manifestFor("15.1.0");
  std::ofstream(dir / "www/same.ini") << manifestFor("15.0.9");
  auto checker = NewChecker("15.0.9");
  checker->Client.caFile = dir / "ca.pem";
  checker->Client.pinnedAddress = "127.0.0.2";
  checker->Client.proxyConfig = proxyenv::ProxyConfig{};
  Manager m(checker, "/x", dir, out);
  m.tuning = tuning();

  checker->ManifestURL = url("plain", "same.ini");
  DownloadOutcome latest = m.Download(Context::background(), nullptr);
  EXPECT_EQ(latest.path.error().text(), "当前已是最新版本");
  EXPECT_EQ(latest.status.latestVersion, "15.0.9");

  checker->ManifestURL = url("plain", "newer.ini");
  int reports = 0;
  DownloadOutcome got = m.Download(Context::background(), [&](const DownloadProgress&) { ++reports; });
  ASSERT_TRUE(got.path) << got.path.error().text();
  EXPECT_EQ(*got.path, (out / "Nimbarra.AppImage").string());
  EXPECT_TRUE(got.status.available);
  EXPECT_GT(reports, 1);

  struct Case {
    std::string opener;
    std::string error;
  };
  // Errors are compared by their start, as the system's own text follows for an opener that cannot
  // be started.
  const Case cases[] = {
      {"/bin/true", ""},
      {"/bin/false", "打开文件管理器: exit status 1"},
      {"/bin/ls", ""},  // lists the folder: the argument is the folder, not the file
      {"/nonexistent/opener", "启动文件管理器: "},
      {"slow-opener", ""},  // still running after the wait: success
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opener);
    m.opener = c.opener;
    m.openerWait = 5s;
    if (c.opener == "slow-opener") {
      m.opener = (dir / "slow-opener").string();
      // The temporary stream closes at the end of the statement; a script still open for writing
      // could not be executed.
      std::ofstream(m.opener) << "#!/bin/sh\nsleep 1\nexit 3\n";
      fs::permissions(m.opener, fs::perms::owner_all);
      // The script sleeps for 1 s, so after 100 ms its exit status 3 is still unknown and must not
      // be reported.
      m.openerWait = 100ms;
    }
    OpenOutcome o = m.OpenDownloadedLocation();
    EXPECT_EQ(o.path, *got.path);
    EXPECT_TRUE((o.status ? std::string() : o.status.error().text()).starts_with(c.error))
        << (o.status ? "" : o.status.error().text());
    EXPECT_EQ(o.status.has_value(), c.error.empty());
  }
  // The manager still remembers the path, so deleting the file shows that it looks again before
  // reporting success.
  fs::remove(*got.path);
  OpenOutcome gone = m.OpenDownloadedLocation();
  EXPECT_TRUE(gone.status.error().text().starts_with("已下载的更新包不可用: ")) << gone.status.error().text();
}

}  // namespace
}  // namespace nbr::appupdate
