// The update methods as the page calls them, against a simulated daemon (for the proxy setting)
// and a real local HTTPS package server.

#include "frontend/control/update_bridge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "appupdate/official_url.h"
#include "background_process.h"
#include "common/sha256.h"
#include "frontend/control/control_service.h"
#include "frontend/desktop_notifications.h"
#include "proxyenv/environment.h"
#include "sim_fixture.h"
#include "test_pki.h"

namespace nbr::frontend {
namespace {

namespace fs = std::filesystem;
namespace bc = backendclient;
using namespace std::chrono_literals;

// Written into the manifest as the package size, and also the byte count that the last progress
// event must reach.
constexpr size_t PackageSize = 1'500'000;

// The package, the server and the root directory are shared by the whole suite, since they are
// costly to make and stay unchanged. The data directory and the recorded events belong to one
// test.
class UpdateBridgeTest : public testing::SimDaemonTest {
 protected:
  // The order matters. The startup proxy environment is captured before it is changed, the
  // certificate and the package exist before the server starts, and the manifests come last
  // because their URLs contain the port the running server reports.
  static void SetUpTestSuite() {
    proxyenv::captureStartup();
    proxyenv::ApplyProcessEnvironment(false);
    char tmpl[] = "/tmp/nbr-update-bridge-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    ASSERT_EQ(testing::makeTestPKI(root, std::string(appupdate::updateHost())), "");
    fs::create_directories(root / "www");
    // A fixed seed gives the same package bytes on every run, so a failure can be repeated.
    std::mt19937 gen(7);
    package.resize(PackageSize);
    for (char& c : package) c = static_cast<char>(gen());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // anything serves it.
    std::ofstream(root / "www/Nimbarra.AppImage", std::ios::binary) << package;
    server = new testing::BackgroundProcess;
    ASSERT_TRUE(server->start({"/usr/bin/python3", NBR_UPDATE_SERVER_SCRIPT, "packages", root / "server.pem",
                               root / "server.key", root / "www", "127.0.0.1"}));
    // A rate-capped package lets a second call arrive while the first one runs.
    writeManifest("fast.ini", "plain");
    writeManifest("slow.ini", "rate=3000000");
  }

  static void TearDownTestSuite() {
    // The server goes first, because it serves files from the directory removed next.
    delete server;
    fs::remove_all(root);
  }

  // The hash and size are taken from the package in memory, so they match the file written from
  // it. The behaviour applies to the package URL alone; the manifest is fetched as "plain" by
  // manager(), so "slow.ini" slows the download and not the status check.
  static void writeManifest(const std::string& name, const std::string& behaviour) {
    std::ofstream(root / "www" / name) << fmt::format(
        "[NBR]\nschemaversion=1\nversion=15.1.0\n[linux-amd64]\nurl={}\nsha256={}\nsize={}\nroot=Nimbarra\n",
        url(behaviour, "Nimbarra.AppImage"), common::sha256Hex(package), PackageSize);
  }

  // The behaviour is a segment of the path, so it can differ from one request to the next on the
  // same server.
  static std::string url(const std::string& behaviour, const std::string& file) {
    return fmt::format("https://{}:{}/Quillpost/V15/{}/{}", appupdate::updateHost(), server->port(), behaviour, file);
  }

  std::shared_ptr<appupdate::Manager> manager(const std::string& manifest) {
    auto checker = appupdate::NewChecker("15.0.9");
    checker->ManifestURL = url("plain", manifest);
    checker->Client.caFile = root / "ca.pem";
    // The URL keeps the official host name, which the test certificate was made for, while the
    // connection goes to the local server. The empty proxy configuration below keeps a proxy from
    // the environment out of the way.
    checker->Client.pinnedAddress = "127.0.0.1";
    checker->Client.proxyConfig = proxyenv::ProxyConfig{};
    auto m = std::make_shared<appupdate::Manager>(checker, "/x", dataDir(), downloads());
    // Stands in for the program that shows a folder: it exits with success and opens nothing.
    m->opener = "/bin/true";
    return m;
  }

  // Named after the running test, so no test finds another's downloads. OneUpdateAtATime relies on
  // this when it expects exact file names.
  fs::path dataDir() const {
    return root / ("data-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }
  fs::path downloads() const { return dataDir() / "dl"; }

  std::shared_ptr<ControlService> service(std::function<common::Result<std::shared_ptr<appupdate::Manager>>()> make,
                                          std::shared_ptr<EngineNotifier> notifier = nullptr) {
    ControlServiceParts parts;
    parts.newUpdater = std::move(make);
    parts.notifier = std::move(notifier);
    parts.reconcileAtStartup = false;
    auto s = std::make_shared<ControlService>(bc::Config{daemon_->descriptorPath(), options_.credentialFile, {}},
                                              std::move(parts));
    ShellHooks hooks;
    // The hook captures the fixture and may run on the thread that made the call, as in
    // OneUpdateAtATime, hence the lock around the shared list.
    hooks.emit = [this](const std::string& event, const common::Json& payload) {
      std::lock_guard lock(eventsMu);
      events.emplace_back(event, payload);
    };
    s->installShellHooks(hooks);
    return s;
  }

  // Calls a method by name through the bindings, as the page does. A failed call is recorded as a
  // test failure and gives a null value, so the caller's later comparisons fail too instead of
  // reading a missing result.
  common::Json call(ControlService& s, const std::string& method) {
    shell::Bindings b;
    s.bindMethods(b);
    auto r = b.call(method, shell::CallInfo{"main", common::Context::background()}, common::Json::array());
    EXPECT_TRUE(r) << method << ": " << r.error().text();
    return r ? *r : common::Json();
  }

  static inline fs::path root;
  static inline std::string package;
  static inline testing::BackgroundProcess* server = nullptr;
  std::mutex eventsMu;
  std::vector<std::pair<std::string, common::Json>> events;
};

// The order of calls is part of the test: the location cannot be opened until this run has
// downloaded something, and the same call succeeds once the package is saved.
TEST_F(UpdateBridgeTest, DownloadSendsProgressThenTheResult) {
  auto m = manager("fast.ini");
  auto s = service([&] { return common::Result<std::shared_ptr<appupdate::Manager>>(m); });
  common::Json status = call(*s, "GetApplicationUpdateStatus");
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["message"], "发现新版本 15.1.0，可下载更新包并手动安装");

  EXPECT_EQ(call(*s, "OpenApplicationUpdateLocation")["message"], "本次运行尚未下载更新包");
  common::Json r = call(*s, "DownloadApplicationUpdate");
  EXPECT_EQ(common::encode(r), common::encode(common::Json{{"success", true},
                                                           {"message", "更新包已下载并通过校验"},
                                                           {"path", (downloads() / "Nimbarra.AppImage").string()}}));
  // Held until the test ends, so the call below must not send an event from this thread: the hook
  // takes the same mutex, which is not recursive.
  std::lock_guard lock(eventsMu);
  ASSERT_GE(events.size(), 2u);
  for (const auto& [name, payload] : events) EXPECT_EQ(name, "nbr:application-update-progress");
  EXPECT_EQ(events.front().second["downloadedBytes"], 0);
  EXPECT_EQ(events.back().second["downloadedBytes"], PackageSize);
  EXPECT_EQ(events.back().second["percent"], 100.0);
  EXPECT_EQ(events.back().second["totalBytes"], PackageSize);
  common::Json open = call(*s, "OpenApplicationUpdateLocation");
  EXPECT_EQ(open["success"], true);
  EXPECT_EQ(open["message"], "已请求打开更新文件所在位置");
}

TEST_F(UpdateBridgeTest, OneUpdateAtATime) {
  auto m = manager("slow.ini");
  auto s = service([&] { return common::Result<std::shared_ptr<appupdate::Manager>>(m); });
  auto first = std::async(std::launch::async, [&] { return call(*s, "DownloadApplicationUpdate"); });
  // Wait until the first download is under way.
  for (int i = 0; i < 500; ++i) {
    {
      // The lock is released before the sleep, otherwise the first download could not record the
      // event this loop waits for. The wait gives up after 500 rounds of 10 ms, about 5 s.
      std::lock_guard lock(eventsMu);
      if (!events.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  const std::string busy =
      R"({"success":false,"errorCode":"application_update_in_progress","message":"更新任务正在进行，请勿重复操作"})";
  EXPECT_EQ(common::encode(call(*s, "DownloadApplicationUpdate")), busy);
  // Starting an update is refused by the same flag as a download, so the two cannot overlap
  // either.
  EXPECT_EQ(call(*s, "StartApplicationUpdate")["errorCode"], "application_update_in_progress");
  // get() waits for the first download to finish, which must come before the next call for that
  // one to be admitted.
  EXPECT_EQ(first.get()["success"], true);
  // The flag is free again: the next one runs (and saves beside the first).
  common::Json again = call(*s, "DownloadApplicationUpdate");
  // The first package is still in the directory, so the number goes in before the extension
  // instead of overwriting it.
  EXPECT_EQ(again["path"], (downloads() / "Nimbarra (1).AppImage").string());
  common::Json start = call(*s, "StartApplicationUpdate");
  EXPECT_EQ(start["errorCode"], "update_stage_failed");
  EXPECT_EQ(start["message"], "下载或校验更新包失败：当前平台不支持自动安装");
  EXPECT_EQ(start["status"]["currentVersion"], "");
}

// The page asks for the status again and again; the user hears of a new version once.
TEST_F(UpdateBridgeTest, NewVersionIsAnnouncedOnce) {
  auto m = manager("fast.ini");
  auto notices = std::make_shared<NotificationPolicy>();
  std::vector<DesktopNotification> sent;
  notices->setSink([&](const DesktopNotification& n) { sent.push_back(n); });
  auto s = service([&] { return common::Result<std::shared_ptr<appupdate::Manager>>(m); }, notices);
  // Three status calls all find 15.1.0, yet one notice is expected. Its id is built from the
  // version.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call(*s, "GetApplicationUpdateStatus")["latestVersion"], "15.1.0");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, notificationKey("update", "15.1.0"));
  EXPECT_EQ(sent[0].title, "Nimbarra - 发现新版本");
  EXPECT_EQ(sent[0].body, "新版本 15.1.0 已发布，可在“关于”页下载更新包并手动安装。");
}

TEST_F(UpdateBridgeTest, ResultAndStartProblemsReachEveryStatus) {
  struct Case {
    std::string name;
    std::string resultFile;  // written before the service starts; "" for none
    std::string lastState;
    std::string messagePrefix;
  };
  const Case cases[] = {
      {"failed result", R"({"state":"failed","message":"上次坏了","createdAt":"x"})", "failed", ""},
      {"unreadable result", R"({"state":"ok","message":"m","createdAt":"x"})", "",
       "读取上次更新结果失败：更新结果文件无效；"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = manager("fast.ini");
    // An output stream does not create directories, so this one must exist before the result file
    // is written.
    fs::create_directories(m->updatesDir());
    std::ofstream(m->ResultPath()) << c.resultFile;
    auto s = service([&] { return common::Result<std::shared_ptr<appupdate::Manager>>(m); });
    // Asked twice because reading the last result must not use it up; the second answer has to
    // match the first.
    for (int i = 0; i < 2; ++i) {
      common::Json st = call(*s, "GetApplicationUpdateStatus");
      // The default covers a key that is absent, which then compares equal to the empty state of
      // the unreadable row.
      EXPECT_EQ(st.value("lastUpdateState", ""), c.lastState);
      EXPECT_EQ(st.value("lastUpdateMessage", ""), c.lastState.empty() ? "" : "上次坏了");
      EXPECT_EQ(st["message"], c.messagePrefix + "发现新版本 15.1.0，可下载更新包并手动安装");
    }
    // Both rows use the same data directory, so the result file is removed before the next row.
    fs::remove_all(m->updatesDir());
  }
  // A service whose update manager cannot be made still answers each update method. The status
  // carries the program's version, and the cause "x" is not passed on.
  auto none = service([] { return common::Result<std::shared_ptr<appupdate::Manager>>(common::fail("x")); });
  EXPECT_EQ(
      common::encode(call(*none, "GetApplicationUpdateStatus")),
      R"({"success":false,"available":false,"automatic":false,"currentVersion":"15.0.9","platform":"","arch":"","errorCode":"update_unavailable","message":"更新管理器不可用"})");
  for (const char* method : {"DownloadApplicationUpdate", "OpenApplicationUpdateLocation", "StartApplicationUpdate"}) {
    EXPECT_EQ(call(*none, method)["errorCode"], "update_unavailable") << method;
  }
  EXPECT_EQ(
      common::encode(call(*none, "OpenApplicationInstaller")),
      R"({"success":false,"errorCode":"application_installer_unsupported","message":"当前平台不需要固定应用安装路径"})");
}

// Saving the setting applies it to the update checker at once, and each status request reads it
// from the daemon again.
TEST_F(UpdateBridgeTest, ProxyPreferenceFollowsTheDaemon) {
  auto m = manager("fast.ini");
  auto s = service([&] { return common::Result<std::shared_ptr<appupdate::Manager>>(m); });
  EXPECT_FALSE(m->checker()->proxyPolicy->Use());
  bc::ConfigResult config = s->GetConfig("auto");
  ASSERT_TRUE(config.ok);
  bc::Settings settings = config.config.settings;
  settings.network.useProxyEnvironment = true;
  ASSERT_TRUE(s->SaveConfig("auto", config.config.revision, settings).ok);
  EXPECT_TRUE(m->checker()->proxyPolicy->Use());
  // Flipped behind the program's back: the next status reads it again.
  m->checker()->SetUseProxyEnvironment(false);
  call(*s, "GetApplicationUpdateStatus");
  EXPECT_TRUE(m->checker()->proxyPolicy->Use());
  // With the daemon gone the last known preference stays.
  daemon_.reset();
  // Set to true first, so that treating the failed read as "off" would show up in the last check.
  m->checker()->SetUseProxyEnvironment(true);
  call(*s, "GetApplicationUpdateStatus");
  EXPECT_TRUE(m->checker()->proxyPolicy->Use());
  // The environment belongs to the whole process, so it is put back to what SetUpTestSuite chose.
  proxyenv::ApplyProcessEnvironment(false);
}

}  // namespace
}  // namespace nbr::frontend
