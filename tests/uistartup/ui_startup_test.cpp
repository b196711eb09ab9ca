/*
 * Pins the desktop entry's exact text, then drives status, set and reconcile against real files in
 * a temporary home. The fixture's adapter gets its home and executable path from two callbacks, so
 * a test steers the manager by changing files or `exe`. Checks cover both the returned result and
 * the bytes left on disk. Much of the expected text comes from renderEntry itself, so those tests
 * rest on the comparison with literal text. The path test works on the process environment instead
 * and uses the running test binary as the program.
 */
#include "uistartup/ui_startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace nbr::uistartup {
namespace {

namespace fs = std::filesystem;
const common::ContextPtr bg = common::Context::background();

// A missing file reads as an empty string, the same as an empty one: the failed insertion sets a
// flag on `s` that str() ignores.
std::string readAll(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

// The temporary stream closes at the end of its statement, so the data is written out before the
// caller inspects the file. Opening follows a symlink, so writing to a linked entry would change
// its target.
void writeAll(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The path must equal the fixture's `exe`: the "visible" case expects enabled, while an entry for
// another path yields repair_required.
const char* kVisible =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Version=1.0\n"
    "Name=Nimbarra V15\n"
    "Comment=Start Nimbarra desktop UI after login\n"
    "Exec=\"/opt/nbr/frontend\"\n"
    "Terminal=false\n"
    "X-GNOME-Autostart-enabled=true\n"
    "X-NBR-Managed=NBR-V15-UI-AUTOSTART\n";

TEST(UIStartupEntry, ExactText) {
  EXPECT_EQ(renderEntry("/opt/nbr/frontend", false), kVisible);
  std::string hidden = kVisible;
  // The match is 10 characters: eight for the word, one for the quote, one for the newline. The
  // flag therefore goes after the closing quote, as an argument of its own and not as part of the
  // path.
  hidden.replace(hidden.find("frontend\"\n"), 10, "frontend\" --startup-hidden\n");
  EXPECT_EQ(renderEntry("/opt/nbr/frontend", true), hidden);
}

// Both columns are C literals, so the real text is shorter than it looks. The fifth case takes
// three characters, slash, backslash, quote, and expects five: slash, two backslashes, backslash,
// quote. Escaping the quote first and doubling backslashes in a second pass would give six.
TEST(UIStartupEntry, EscapesExecPathInOnePass) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a b/c", "/a b/c"},     {"/a\\b", "/a\\\\b"},   {"/a\"b", "/a\\\"b"},
      {"/a`b$c", "/a\\`b\\$c"}, {"/\\\"", "/\\\\\\\""},  // the backslash added for the quote is not doubled again
      {"/100%", "/100%%"},      {"/%u%%", "/%%u%%%%"},   // a lone % would start a field code
  };
  for (const auto& c : cases) EXPECT_EQ(escapeExecPath(c.in), c.out) << c.in;
}

class UIStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array, and `home` can be set
    // only after the call.
    char tmpl[] = "/tmp/nbr-uistartup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home = tmpl;
    entry = home / "autostart" / "nimbarra-v15.desktop";
    // The callbacks read `home` and `exe` when they are called, so a test can change `exe` after
    // the manager has been built.
    adapter = std::make_shared<LinuxAdapter>([this] { return common::Result<std::string>(home.string()); },
                                             [this] { return common::Result<std::string>(exe); });
    manager = std::make_shared<Manager>(adapter);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  std::string hiddenText() { return renderEntry(exe, true); }

  fs::path home;
  fs::path entry;
  std::string exe = "/opt/nbr/frontend";
  std::shared_ptr<LinuxAdapter> adapter;
  std::shared_ptr<Manager> manager;
};

TEST_F(UIStartup, StatusOfWhatIsOnDisk) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* state;
    const char* errorCode;
    const char* message;
    bool hidden;
  };
  // Already one byte over the limit before the marker is added. With the marker present, the
  // refusal cannot be put down to its absence.
  std::string big(kMaxEntryBytes + 1, '#');
  big += kMarker;
  Case cases[] = {
      {"missing", [] {}, "disabled", "", "前端不会在桌面登录后自动启动", false},
      {"visible", [&] { writeAll(entry, kVisible); }, "enabled", "", "前端将在桌面登录后启动", false},
      {"hidden", [&] { writeAll(entry, hiddenText()); }, "enabled", "", "前端将在桌面登录后启动", true},
      {"other path", [&] { writeAll(entry, renderEntry("/old/frontend", false)); }, "repair_required",
       "ui_startup_entry_invalid", "登录启动项存在，但内容或前端路径不匹配", false},
      {"link to our text",
       [&] {
         // The target holds text that would count as enabled in a regular file, so the expected
         // refusal comes from the entry being a link.
         writeAll(home / "real", kVisible);
         fs::create_directories(entry.parent_path());
         fs::create_symlink(home / "real", entry);
       },
       "repair_required", "ui_startup_entry_invalid", "登录启动项不是受管普通文件", false},
      {"too large", [&] { writeAll(entry, big); }, "repair_required", "ui_startup_entry_invalid",
       "登录启动项不是受管普通文件", false},
      {"directory", [&] { fs::create_directories(entry); }, "repair_required", "ui_startup_entry_invalid",
       "登录启动项不是受管普通文件", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each case needs an empty place. Otherwise "too large" would write through the link left by
    // the case before it, and "directory" would find a file at its path.
    fs::remove_all(home / "autostart", ec);
    c.prepare();
    Result r = manager->status(bg);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.errorCode, c.errorCode);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.startupHidden, c.hidden);
    EXPECT_EQ(r.success, std::string(c.errorCode).empty());
    EXPECT_EQ(r.manager, "XDG Autostart");
  }
}

TEST_F(UIStartup, EnableWritesOurEntryAndDisableRemovesIt) {
  Result r = manager->set(bg, true, true, 30);
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.state, "enabled");
  EXPECT_EQ(r.message, "已启用登录后启动前端；后台服务设置保持不变");
  EXPECT_TRUE(r.startupHidden);
  EXPECT_EQ(r.startupDelaySeconds, 30);
  EXPECT_EQ(readAll(entry), hiddenText());
  // Nothing made the autostart directory beforehand, so both modes checked here are the result of
  // set.
  EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::status(entry.parent_path()).permissions() & fs::perms::all, fs::perms(0755));
  for (const auto& e : fs::directory_iterator(entry.parent_path()))
    EXPECT_EQ(e.path().filename(), entry.filename()) << "temporary file left behind";

  r = manager->set(bg, false, false, 0);
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.state, "disabled");
  EXPECT_FALSE(fs::exists(entry));
  // Disabling again (no file) succeeds too.
  EXPECT_TRUE(manager->set(bg, false, true, 9).success);
}

TEST_F(UIStartup, NeverTouchesAFileThatIsNotOurs) {
  const std::string foreign = "[Desktop Entry]\nExec=someone-else\n";
  struct Case {
    bool enabled;
    const char* code;
    const char* message;
  } cases[] = {
      {true, "ui_startup_register_failed", "写入前端登录启动项失败：拒绝覆盖非 NBR 管理的登录启动项"},
      {false, "ui_startup_unregister_failed", "拒绝删除非 NBR 管理的登录启动项"},
  };
  for (const auto& c : cases) {
    // Rewritten for each case, so the disable case does not depend on what the enable case left.
    writeAll(entry, foreign);
    Result r = manager->set(bg, c.enabled, false, 10);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.state, "repair_required");
    EXPECT_EQ(r.errorCode, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(readAll(entry), foreign);
  }
  // A foreign entry makes reconcile fail, whereas a missing one counts as success.
  EXPECT_FALSE(manager->reconcile());
  EXPECT_EQ(readAll(entry), foreign);

  // A link is neither followed nor replaced, whatever it points at.
  fs::remove(entry);
  writeAll(home / "target", kVisible);
  fs::create_symlink(home / "target", entry);
  EXPECT_EQ(manager->set(bg, true, false, 10).message, "写入前端登录启动项失败：拒绝覆盖非普通登录启动项");
  EXPECT_EQ(manager->set(bg, false, false, 10).message, "拒绝删除非普通登录启动项");
  // Two ways of going wrong are told apart: replacing or deleting the link fails this check,
  // writing through it fails the next.
  EXPECT_TRUE(fs::is_symlink(entry));
  EXPECT_EQ(readAll(home / "target"), kVisible);
}

TEST_F(UIStartup, DelayIsValidatedOnlyWhenEnabling) {
  struct Case {
    bool enabled;
    int64_t delay;
    bool valid;
  } cases[] = {{true, 4, false}, {true, 5, true}, {true, 600, true}, {true, 601, false}, {false, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay);
    // A new manager per case carries over no earlier settings, though all share the adapter and so
    // the same entry on disk.
    Manager fresh(adapter);
    Result r = fresh.set(bg, c.enabled, true, c.delay);
    EXPECT_EQ(r.success, c.valid);
    // The requested values come back even when the delay is rejected.
    EXPECT_EQ(r.startupDelaySeconds, c.delay);
    EXPECT_TRUE(r.startupHidden);
    if (!c.valid) {
      EXPECT_EQ(r.manager, "validation");
      EXPECT_EQ(r.errorCode, "ui_startup_delay_invalid");
      EXPECT_EQ(r.message, "登录后启动延迟必须在 5 到 600 秒之间");
    }
  }
}

TEST_F(UIStartup, ReconcilePointsOurEntryAtTheCurrentExecutable) {
  EXPECT_TRUE(manager->reconcile());
  EXPECT_FALSE(fs::exists(entry)) << "reconcile must not create an entry";

  // Only the path is stale. The hidden flag must survive the rewrite, since the expected text has
  // it too.
  writeAll(entry, renderEntry("/old/place/frontend", true));
  ASSERT_TRUE(manager->reconcile());
  EXPECT_EQ(readAll(entry), hiddenText());
}

TEST_F(UIStartup, RefusesExecutablePathsWithControlCharacters) {
  // A newline could add a second Exec line to the entry. The last string needs its explicit length
  // of 8, as construction from a plain literal would stop at the NUL after six characters.
  for (std::string bad : {std::string("/opt/x\nExec=evil"), std::string("/opt/x\rb"), std::string("/opt/\x7f"),
                          std::string("/opt/x\0y", 8)}) {
    exe = bad;
    Result r = manager->set(bg, true, false, 10);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.errorCode, "ui_startup_path_unavailable");
    EXPECT_EQ(r.message, "无法定位前端登录启动目录或程序");
    EXPECT_FALSE(fs::exists(entry));
    // Status reports the path error too, although no entry exists and a good path would give
    // disabled.
    EXPECT_EQ(manager->status(bg).errorCode, "ui_startup_path_unavailable");
  }
}

TEST(UIStartupPaths, ExecutableAndConfigHome) {
  char tmpl[] = "/tmp/nbr-uistartup-exe-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  writeAll(dir / "App.AppImage", "x");
  std::string self = fs::read_symlink("/proc/self/exe");
  struct Case {
    const char* appimage;  // nullptr: unset
    std::string want;
  } cases[] = {
      {nullptr, self}, {"relative.AppImage", self}, {"/nonexistent/App.AppImage", self}, {tmpl, self},  // a directory
  };
  std::string clean = (dir / "App.AppImage").string();
  std::string unclean = dir.string() + "/./sub/../App.AppImage";
  // The directory has to exist, because the system resolves `sub/..` by looking up `sub` first.
  fs::create_directories(dir / "sub");
  // This test program plays the one inside the AppImage.
  setenv("APPDIR", fs::path(self).parent_path().c_str(), 1);
  for (const auto& c : cases) {
    if (c.appimage)
      setenv("APPIMAGE", c.appimage, 1);
    else
      unsetenv("APPIMAGE");
    EXPECT_EQ(currentExecutable().value(), c.want) << (c.appimage ? c.appimage : "unset");
  }
  setenv("APPIMAGE", unclean.c_str(), 1);
  EXPECT_EQ(currentExecutable().value(), clean);
  // Inherited from another AppImage that started this program: not ours to name.
  unsetenv("APPDIR");
  // APPIMAGE still names an existing file here, so the fallback is due to APPDIR alone. The next
  // case sets APPDIR to a directory that does not hold this program.
  EXPECT_EQ(currentExecutable().value(), self);
  setenv("APPDIR", "/tmp/.mount_other", 1);
  EXPECT_EQ(currentExecutable().value(), self);
  unsetenv("APPDIR");
  unsetenv("APPIMAGE");

  setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  EXPECT_EQ(configHome().value(), "/x/cfg");
  // An empty value counts as unset, so the result falls back to .config under HOME.
  setenv("XDG_CONFIG_HOME", "", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(configHome().value(), "/home/u/.config");
  fs::remove_all(dir);
}

// The comparison is on the encoded text, so key order matters. The empty errorCode has no key in
// it, while the untouched false and 0 fields are written out.
TEST(UIStartupResult, JsonKeysInOrder) {
  Result r;
  r.state = "disabled";
  r.manager = "XDG Autostart";
  r.message = "m";
  EXPECT_EQ(
      common::encode(toJson(r)),
      R"({"success":false,"state":"disabled","manager":"XDG Autostart","message":"m","startupHidden":false,"startupDelaySeconds":0})");
}

}  // namespace
}  // namespace nbr::uistartup
