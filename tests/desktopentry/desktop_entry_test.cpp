/*
 * Checks the text of a Linux desktop entry and what ensureDesktopIntegration does on disk. The
 * fixture gives each test a data folder, a pretend AppImage and a PATH with one fake tool, and
 * hands them over through environment variables. Those are shared by the whole process, so SetUp
 * and TearDown must run in pairs. The tests then read back the files, their permissions and times,
 * and the fake tool's log.
 */
#include "desktopentry/desktop_entry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace nbr::desktopentry {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that the icon bytes compare exactly. A file that cannot be opened gives an
// empty string.
std::string readAll(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

// A percent sign starts a field code in an Exec line, so a literal one is doubled: /%u comes out
// as /%%u.
TEST(DesktopEntry, ExecValueEscapesInOrder) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/opt/App.AppImage", R"("/opt/App.AppImage")"},
      {"/a b/\"q\"/100%", R"("/a b/\"q\"/100%%")"},
      {"/a\\\"", R"("/a\\\"")"},  // the backslash before the quote is doubled first, then the quote escaped
      {"/%u", R"("/%%u")"},
      // Inside quotes a backquote or a dollar sign would still mean something to the launcher.
      {"/a`id`/$HOME/b", R"("/a\`id\`/\$HOME/b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopExecValue(c.in), c.out) << c.in;
}

TEST(DesktopEntry, ExactText) {
  // The renderer takes a value that is already quoted and adds the %u field code itself, so that
  // percent sign stays single.
  EXPECT_EQ(renderDesktopEntry("\"/x\""),
            "[Desktop Entry]\nVersion=1.0\nType=Application\nName=Nimbarra\nComment=Nimbarra\n"
            "Exec=\"/x\" %u\nIcon=com.harrowfen.nimbarra\nTerminal=false\nCategories=Network;\n"
            "StartupNotify=false\nStartupWMClass=Nimbarra\n");
}

// SetUp creates only root and its bin folder; data, apps and the icon's folder are left for the
// code under test to make.
class DesktopIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nbr-desktopentry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    data = root / "data";
    apps = data / "applications";
    icon = data / "icons/hicolor/512x512/apps/com.harrowfen.nimbarra.png";
    fs::create_directories(root / "bin");
    // A stand-in that records the folder it was asked to refresh.
    std::ofstream(root / "bin/update-desktop-database")
        << "#!/bin/sh\necho \"$@\" >> " << (root / "calls").string() << "\n";
    // Without the execute bit the script could not be run and the calls file would not appear.
    fs::permissions(root / "bin/update-desktop-database", fs::perms::owner_all);
    appimage = root / "My \"App\" 100%.AppImage";
    std::ofstream(appimage) << "elf";
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("APPIMAGE", appimage.c_str(), 1);
    // This test program plays the one inside the AppImage.
    setenv("APPDIR", fs::read_symlink("/proc/self/exe").parent_path().c_str(), 1);
    savedPath = getenv("PATH") ? getenv("PATH") : "";
    // PATH holds nothing but the fake folder, so deleting the script there is enough to leave no
    // update tool to find.
    setenv("PATH", (root / "bin").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", savedPath.c_str(), 1);
    unsetenv("APPIMAGE");
    unsetenv("APPDIR");
    unsetenv("XDG_DATA_HOME");
    // With an error code remove_all reports failure through ec instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root, data, apps, icon, appimage;
  std::string savedPath;
  // The length is given because the bytes contain a zero; without it the string would end after 8
  // of the 10 bytes.
  const std::string iconBytes = std::string("\x89PNG\r\n\x1a\n\0\xff", 10);
};

TEST_F(DesktopIntegration, WritesEntryAndIconThenLeavesThemAlone) {
  fs::create_directories(apps);
  std::ofstream(apps / "com.harrowfen.nimbarra.desktop") << "old";

  auto ok = ensureDesktopIntegration(iconBytes);
  ASSERT_TRUE(ok) << ok.error().text();
  std::string entry = readAll(apps / "Nimbarra.desktop");
  EXPECT_NE(entry.find("\nExec=\"" + root.string() + "/My \\\"App\\\" 100%%.AppImage\" %u\n"), std::string::npos)
      << entry;
  EXPECT_EQ(readAll(icon), iconBytes);
  EXPECT_EQ(fs::status(apps / "Nimbarra.desktop").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::status(icon).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_FALSE(fs::exists(apps / "com.harrowfen.nimbarra.desktop"));
  EXPECT_EQ(readAll(root / "calls"), apps.string() + "\n");

  // A second start with nothing changed rewrites nothing.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  // Dated a day back, so that even a rewrite straight after the first one would show as a changed
  // time.
  fs::last_write_time(apps / "Nimbarra.desktop", old);
  fs::last_write_time(icon, old);
  ASSERT_TRUE(ensureDesktopIntegration(iconBytes));
  EXPECT_EQ(fs::last_write_time(apps / "Nimbarra.desktop"), old);
  EXPECT_EQ(fs::last_write_time(icon), old);

  // A changed icon is rewritten in place, keeping the permissions the user gave the file.
  fs::permissions(icon, fs::perms(0600));
  ASSERT_TRUE(ensureDesktopIntegration("new"));
  EXPECT_EQ(readAll(icon), "new");
  EXPECT_EQ(fs::status(icon).permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(DesktopIntegration, Outcomes) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error;  // empty: success; ROOT stands for the test's folder
    // Can be true together with an error: the row with the linked old entry fails after both files
    // are written but before the tool runs.
    bool written;
    bool toolRan;
  };
  Case cases[] = {
      {"outside an AppImage", [] { unsetenv("APPIMAGE"); }, "", false, false},
      {"empty APPIMAGE", [] { setenv("APPIMAGE", "", 1); }, "", false, false},
      {"APPIMAGE inherited from another AppImage", [] { unsetenv("APPDIR"); }, "", false, false},
      {"APPDIR of another AppImage", [] { setenv("APPDIR", "/tmp/.mount_other", 1); }, "", false, false},
      {"a line break in the AppImage path",
       [&] {
         fs::path odd = root / "x\nExec=evil.AppImage";
         std::ofstream(odd) << "elf";
         setenv("APPIMAGE", odd.c_str(), 1);
       },
       "解析 AppImage 路径: AppImage 路径含控制字符", false, false},
      {"no update tool", [&] { fs::remove(root / "bin/update-desktop-database"); }, "", true, false},
      {"old entry is a link",
       [&] {
         fs::create_directories(apps);
         fs::create_symlink("/etc/hostname", apps / "com.harrowfen.nimbarra.desktop");
       },
       "清理旧 Linux desktop 文件 ROOT/data/applications/com.harrowfen.nimbarra.desktop: 旧 desktop 路径不是普通文件",
       true, false},
      {"data folder blocked",
       [&] { std::ofstream(root / "file") << "x", setenv("XDG_DATA_HOME", (root / "file").c_str(), 1); },
       "创建 Linux 桌面集成目录 ROOT/file/applications: ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once, so each row first clears that state and then
    // builds a new root. The last row's state is cleared by the framework's own TearDown.
    TearDown();
    SetUp();
    // The lambdas that use root or apps reach them through the fixture, so they see the paths
    // SetUp has just made.
    c.prepare();
    auto r = ensureDesktopIntegration(iconBytes);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      std::string want = c.error;
      if (size_t at = want.find("ROOT"); at != std::string::npos) want.replace(at, 4, root.string());
      // Only the beginning is compared, because the blocked folder's message goes on with the
      // system's own reason.
      EXPECT_EQ(r.error().text().substr(0, want.size()), want) << r.error().text();
    }
    EXPECT_EQ(fs::exists(apps / "Nimbarra.desktop"), c.written);
    EXPECT_EQ(fs::exists(icon), c.written);
    EXPECT_EQ(fs::exists(root / "calls"), c.toolRan);
  }
}

}  // namespace
}  // namespace nbr::desktopentry
