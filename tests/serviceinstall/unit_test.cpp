/*
 * Pins the text of the systemd unit that Spec::Render builds from a user and an install plan, and
 * the parsers that read such a unit back. Rendering and parsing must agree on quoting, since the
 * executable, the version and the token path are all recovered from the ExecStart line. The
 * refusal tables show which input is turned away before it can reach the unit, and with which
 * message. The file-based readers are tried on temporary files and add size and missing-file
 * errors to the parsing.
 */
#include "serviceinstall/systemdunit/unit.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace nbr::systemdunit {
namespace {

// Selects the var-lib location, which puts the executable at
// /var/lib/Nimbarra/app/versions/15.0.9/nimbarra.cli. The tests below rely on that path.
installlocation::Plan varLibPlan() {
  return *installlocation::NewPlan("auto", "var-lib", "", "default_compatibility", "disabled", "15.0.9");
}

TEST(Render, WritesTheExactUnit) {
  auto text = Spec{1000, "/home/ann"}.Render(varLibPlan());
  ASSERT_TRUE(text) << text.error().text();
  // Compared as a whole, so any change to the unit's wording or order has to be made here too. UID
  // 1000 appears in the runtime folder, the socket path and --allowed-uid, and the home folder
  // supplies the token path.
  EXPECT_EQ(*text,
            "[Unit]\n"
            "Description=Nimbarra V15 control daemon\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/var/lib/Nimbarra/app/versions/15.0.9/nimbarra.cli\" \"--data-dir\" \"/var/lib/Nimbarra\" "
            "\"--runtime-dir\" \"/run/nbr/1000\" \"--credential-file\" \"/home/ann/.config/Nimbarra/control.token\" "
            "\"--ipc\" \"/run/nbr/1000/control.sock\" \"--allowed-uid\" \"1000\" \"--tcp=true\" \"--tcp-address\" "
            "\"127.0.0.1:0\" \"--start-service\"\n"
            "Restart=on-failure\n"
            "RestartSec=5s\n"
            "RuntimeDirectory=nbr\n"
            "RuntimeDirectoryMode=0755\n"
            "RuntimeDirectoryPreserve=yes\n"
            "UMask=0022\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_TRUE(ParseStartsService(*text));
  // The version is not stored separately in the unit; it is read from the folder name after
  // versions/.
  auto back = ParseInstalledBinary(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Path, "/var/lib/Nimbarra/app/versions/15.0.9/nimbarra.cli");
  EXPECT_EQ(back->Version, "15.0.9");
}

TEST(Render, QuotesTheHomeFolder) {
  auto text = Spec{1000, "/home/a\"b\\c/"}.Render(varLibPlan());
  ASSERT_TRUE(text);
  // The quote and the backslash each gain a backslash inside the quoted argument, and the home's
  // trailing slash does not double the one before .config.
  EXPECT_NE(text->find(R"("/home/a\"b\\c/.config/Nimbarra/control.token")"), std::string::npos) << *text;
}

// The daemon's token path, as the unit names it and as the installer reads it back.
TEST(Render, CredentialFileRoundTrip) {
  // The optional third field of the spec is the configuration folder. Left out, it falls back to
  // .config in the home; given, it replaces that folder, even when it is the home itself.
  struct Case {
    Spec spec;
    std::string token;
  } cases[] = {
      {{1000, "/home/ann"}, "/home/ann/.config/Nimbarra/control.token"},
      {{1000, "/home/ann", "/home/ann/xdg/"}, "/home/ann/xdg/Nimbarra/control.token"},
      {{1000, "/home/ann", "/home/ann"}, "/home/ann/Nimbarra/control.token"},
      {{1000, "/home/a\"b\\c"}, "/home/a\"b\\c/.config/Nimbarra/control.token"},
  };
  for (const Case& c : cases) {
    auto text = c.spec.Render(varLibPlan());
    ASSERT_TRUE(text) << c.token << ": " << text.error().text();
    EXPECT_EQ(c.spec.CredentialPath(), c.token);
    // Parsing undoes the escaping, so the result equals the plain path from CredentialPath, not
    // the text in the unit.
    EXPECT_EQ(ParseCredentialFile(*text).value_or("none"), c.token);
  }
  // Neither a unit without the flag nor one whose path lacks its closing quote yields a token
  // path.
  EXPECT_FALSE(ParseCredentialFile("[Service]\nExecStart=\"/x\" \"--ipc\" \"/y\"\n"));
  EXPECT_FALSE(ParseCredentialFile("ExecStart=\"/x\" \"--credential-file\" \"/unterminated\n"));
}

TEST(Render, RefusesBadSpecsAndPlans) {
  auto plan = varLibPlan();
  auto otherRoot = plan;
  // The selected location is still var-lib, so root and location contradict each other.
  otherRoot.InstallRoot = "/usr/local/bin/Nimbarra";
  auto outside = plan;
  // As text this begins with /var/lib/Nimbarra/app, but it resolves to
  // /var/lib/Nimbarra/x/nimbarra.cli, so a bare prefix comparison would let it through.
  outside.BinaryPath = "/var/lib/Nimbarra/app/../x/nimbarra.cli";
  auto noLocation = plan;
  noLocation.SelectedLocation = "";
  // Each row spoils one input. /home/ab shares its leading text with /home/a but is a different
  // folder, so containment has to be judged by path component. A percent sign or dollar would be
  // expanded by systemd, a quote would end the argument and add another, and a newline would start
  // a new directive.
  struct Case {
    const char* name;
    Spec spec;
    installlocation::Plan plan;
    std::string error;
  } cases[] = {
      {"uid 0", {0, "/home/a"}, plan, "目标 UID 必须是普通用户"},
      {"relative home", {1000, "home/a"}, plan, "目标用户目录无效"},
      {"empty home", {1000, ""}, plan, "目标用户目录无效"},
      {"newline in home", {1000, "/home/a\nExecStartPre=/bin/x"}, plan, "目标用户目录无效"},
      {"root of the other location", {1000, "/home/a"}, otherRoot, "systemd unit 安装方案无效"},
      {"path escaping the root", {1000, "/home/a"}, outside, "systemd unit 安装方案无效"},
      {"no location", {1000, "/home/a"}, noLocation, "systemd unit 安装方案无效"},
      // The configuration folder comes from the user: it stays in the home and means nothing
      // to systemd.
      {"config folder outside the home", {1000, "/home/a", "/etc"}, plan, "用户配置目录不在目标用户目录内"},
      {"config folder climbing out", {1000, "/home/a", "/home/a/../b/xdg"}, plan, "用户配置目录不在目标用户目录内"},
      {"config folder beside the home", {1000, "/home/a", "/home/ab"}, plan, "用户配置目录不在目标用户目录内"},
      {"relative config folder", {1000, "/home/a", "xdg"}, plan, "用户配置目录不在目标用户目录内"},
      {"specifier", {1000, "/home/a", "/home/a/%h"}, plan, "用户配置目录无效"},
      {"variable", {1000, "/home/a", "/home/a/$HOME"}, plan, "用户配置目录无效"},
      {"quote", {1000, "/home/a", "/home/a/x\" \"--tcp=false"}, plan, "用户配置目录无效"},
      {"newline", {1000, "/home/a", "/home/a/x\nExecStartPre=/bin/x"}, plan, "用户配置目录无效"},
  };
  for (const Case& c : cases) {
    auto text = c.spec.Render(c.plan);
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error().text(), c.error) << c.name;
  }
}

TEST(InstalledBinary, ReadsTheManagedExecutable) {
  // Two failures are kept apart: no usable quoted ExecStart at the start of a line, and a quoted
  // path outside the accepted root/versions/version/nimbarra.cli shape. Unquoted lines are skipped
  // rather than refused, so a later quoted one can still be used. The dot-dot row resolves to
  // /var/bin/nimbarra.cli.
  struct Case {
    const char* name;
    std::string text;
    std::string path;  // empty: fails with `error`
    std::string error;
  } cases[] = {
      {"var-lib", "ExecStart=\"/var/lib/Nimbarra/app/versions/15.0.9/nimbarra.cli\" \"--x\"\n",
       "/var/lib/Nimbarra/app/versions/15.0.9/nimbarra.cli", ""},
      {"legacy root", "ExecStart=\"/usr/lib/nbr/versions/1.0/nimbarra.cli\"\n",
       "/usr/lib/nbr/versions/1.0/nimbarra.cli", ""},
      {"first quoted line wins",
       "ExecStart=/usr/bin/x\nExecStart=\"/usr/local/bin/Nimbarra/versions/2/nimbarra.cli\"\n"
       "ExecStart=\"/bin/other\"\n",
       "/usr/local/bin/Nimbarra/versions/2/nimbarra.cli", ""},
      {"unquoted only", "ExecStart=/usr/bin/x\n", "", "systemd unit 缺少受管 ExecStart"},
      {"no closing quote", "ExecStart=\"/var/lib/Nimbarra/app/versions/1/nimbarra.cli\n", "",
       "systemd unit 缺少受管 ExecStart"},
      {"empty path", "ExecStart=\"\"\n", "", "systemd unit 缺少受管 ExecStart"},
      {"extra level", "ExecStart=\"/var/lib/Nimbarra/app/versions/1/x/nimbarra.cli\"\n", "",
       "systemd unit 后端路径不受支持"},
      {"version with space", "ExecStart=\"/var/lib/Nimbarra/app/versions/1 2/nimbarra.cli\"\n", "",
       "systemd unit 后端路径不受支持"},
      {"other executable", "ExecStart=\"/var/lib/Nimbarra/app/versions/1/sh\"\n", "", "systemd unit 后端路径不受支持"},
      {"dot-dot out of the root", "ExecStart=\"/var/lib/Nimbarra/app/versions/../../../../bin/nimbarra.cli\"\n", "",
       "systemd unit 后端路径不受支持"},
      {"indented", " ExecStart=\"/var/lib/Nimbarra/app/versions/1/nimbarra.cli\"\n", "",
       "systemd unit 缺少受管 ExecStart"},
  };
  for (const Case& c : cases) {
    auto exe = ParseInstalledBinary(c.text);
    if (c.path.empty()) {
      ASSERT_FALSE(exe) << c.name;
      EXPECT_EQ(exe.error().text(), c.error) << c.name;
    } else {
      ASSERT_TRUE(exe) << c.name << ": " << exe.error().text();
      EXPECT_EQ(exe->Path, c.path) << c.name;
    }
  }
}

TEST(InstalledLocation, LegacyRootsReportNoLocation) {
  nbr::testing::TempDir dir;
  auto legacy = dir.write("legacy.service", "ExecStart=\"/usr/lib/nbr/versions/15.0.9/nimbarra.cli\"\n");
  InstalledExecutable old;
  // The call fails for a legacy root but still fills the second argument, so a caller can learn
  // which old version is installed. That argument may be left out, as below.
  auto place = InstalledLocation(legacy, &old);
  ASSERT_FALSE(place);
  EXPECT_EQ(place.error().text(), "systemd unit 仍使用历史安装目录");
  EXPECT_EQ(old.Version, "15.0.9");

  auto current = dir.write("current.service", "ExecStart=\"/usr/local/bin/Nimbarra/versions/15.0.9/nimbarra.cli\"\n");
  auto here = InstalledLocation(current);
  ASSERT_TRUE(here);
  EXPECT_EQ(here->Location, "usr-local");
  EXPECT_EQ(here->Version, "15.0.9");
}

TEST(UnitFiles, SizeLimits) {
  nbr::testing::TempDir dir;
  std::string line = "ExecStart=\"/var/lib/Nimbarra/app/versions/1/nimbarra.cli\"\n";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{"", false},
               {line + std::string(65536 - line.size(), '#'), true},
               {line + std::string(65537 - line.size(), '#'), false}};
  for (const Case& c : cases) {
    auto path = dir.write("u.service", c.text);
    auto exe = InstalledBinary(path);
    auto starts = StartsService(path);
    EXPECT_EQ(static_cast<bool>(exe), c.ok) << c.text.size();
    // The cast asks only whether the file could be read, not whether the unit starts the service;
    // this text has none of the marks for that.
    EXPECT_EQ(static_cast<bool>(starts), c.ok) << c.text.size();
    if (!c.ok) {
      EXPECT_EQ(exe.error().text(), "systemd unit 大小无效");
    }
  }
  auto missing = InstalledBinary(dir / "none.service");
  ASSERT_FALSE(missing);
  // A missing file keeps its own error kind, so callers can tell "not installed" from a unit of
  // invalid size.
  EXPECT_TRUE(common::isNotExist(missing.error()));
}

// The marks are the preserved runtime directory, the umask and the --start-service argument;
// removing one at a time shows that no two suffice.
TEST(StartsService, NeedsAllThreeMarks) {
  std::string unit = *Spec{1000, "/home/ann"}.Render(varLibPlan());
  auto without = [&](const std::string& piece) {
    std::string t = unit;
    // If Render stops writing a piece, find returns npos and erase throws, so the test fails
    // instead of checking an unchanged unit.
    t.erase(t.find(piece), piece.size());
    return t;
  };
  EXPECT_TRUE(ParseStartsService(unit));
  EXPECT_FALSE(ParseStartsService(without("RuntimeDirectoryPreserve=yes\n")));
  EXPECT_FALSE(ParseStartsService(without("UMask=0022\n")));
  EXPECT_FALSE(ParseStartsService(without(" \"--start-service\"")));
  // Only the last ExecStart line counts.
  EXPECT_FALSE(ParseStartsService(unit + "ExecStart=/bin/true\n"));
}

}  // namespace
}  // namespace nbr::systemdunit
