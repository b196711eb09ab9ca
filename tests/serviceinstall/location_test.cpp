/*
 * Checks how a Linux install location is chosen and how the facts behind that choice are read. The
 * first half passes plain values to ParseMode, Candidates, BinaryPath and NewPlan, so it needs no
 * files. The second half builds a small imitation of the system's files in a TempDir and points
 * the detectors at it through FactSources. RecommendLocation joins both halves: it goes from a
 * unit file and those sources to a location, a reason code and a Chinese text.
 */
#include "serviceinstall/installlocation/location.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "serviceinstall/linuxhelper/location_facts.h"
#include "temp_dir.h"

namespace nbr::installlocation {
namespace {

TEST(ParseMode, TrimsAndMatchesExactly) {
  struct Case {
    std::string text;
    std::string mode;  // empty: invalid
  } cases[] = {{"", "auto"}, {"  \t", "auto"}, {" var-lib\n", "var-lib"}, {"usr-local", "usr-local"}, {"auto", "auto"},
               {"AUTO", ""}, {"Var-Lib", ""},  {"var_lib", ""},           {"usr-local/x", ""}};
  // White space at both ends is dropped first and an empty rest means auto. After that the match
  // is exact, so a different case, an underscore for the hyphen or a path suffix makes the mode
  // invalid.
  for (const Case& c : cases) {
    auto m = ParseMode(c.text);
    if (c.mode.empty()) {
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error().text(), "Linux 后台服务安装位置模式无效");
    } else {
      ASSERT_TRUE(m) << c.text;
      EXPECT_EQ(*m, c.mode);
    }
  }
}

TEST(Candidates, FirstMatchingRule) {
  using L = std::vector<Location>;
  const L usrFirst{"usr-local", "var-lib"}, varFirst{"var-lib", "usr-local"};
  struct Case {
    std::string mode, existing, selinux;
    bool ostree, steamos;
    L order;
    std::string reason;
  } cases[] = {
      {"var-lib", "usr-local", "enforcing", true, true, {"var-lib"}, "manual_var_lib"},
      {"usr-local", "var-lib", "disabled", false, true, {"usr-local"}, "manual_usr_local"},
      {"auto", "usr-local", "disabled", false, true, usrFirst, "existing_install"},
      {"auto", "var-lib", "enforcing", true, false, varFirst, "existing_install"},
      {"auto", "", "enforcing", false, true, usrFirst, "selinux_enabled"},
      {"auto", "", "permissive", false, false, usrFirst, "selinux_enabled"},
      {"auto", "", "unknown", true, true, usrFirst, "ostree_usr_local"},
      {"auto", "", "disabled", false, true, varFirst, "steamos_compatibility"},
      {"", "", "unknown", false, false, varFirst, "default_compatibility"},
  };
  // Rows set several facts at once to pin which rule wins: a manual mode, then an existing
  // install, SELinux, ostree, SteamOS and last the default. With enforcing and SteamOS both set,
  // for example, the result is selinux_enabled and usr-local comes first. An unknown SELinux state
  // does not count as enabled. A manual mode yields one location with no second choice.
  for (const Case& c : cases) {
    auto got = Candidates(c.mode, c.existing, c.selinux, c.ostree, c.steamos);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->locations, c.order) << c.reason;
    EXPECT_EQ(got->reasonCode, c.reason);
  }
  EXPECT_FALSE(Candidates("Auto", "", "disabled", false, false));
}

TEST(Plans, PathsAndRefusals) {
  EXPECT_EQ(*BinaryPath("usr-local", "15.0.9"), "/usr/local/bin/Nimbarra/versions/15.0.9/nimbarra.cli");
  EXPECT_EQ(*BinaryPath("var-lib", "1.2+b_3-x"), "/var/lib/Nimbarra/app/versions/1.2+b_3-x/nimbarra.cli");
  // An unlisted location and an empty version are refused, and so is a slash in the version, which
  // would add path levels below the versions folder.
  for (auto [loc, ver] : {std::pair{"opt", "1"}, {"var-lib", ""}, {"var-lib", "../1"}, {"var-lib", "1/2"}}) {
    auto p = BinaryPath(loc, ver);
    ASSERT_FALSE(p) << loc << " " << ver;
    EXPECT_EQ(p.error().text(), "Linux 后台服务安装方案无效");
  }
  // Digits are valid characters, so only the length of 65 can cause this refusal.
  EXPECT_FALSE(ValidVersion(std::string(65, '1')));
  auto plan = NewPlan(" auto ", "var-lib", "usr-local", "existing_install", "enforcing", "15.0.9");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->RequestedMode, "auto");
  // The root follows the chosen var-lib; the existing usr-local is only recorded.
  EXPECT_EQ(plan->InstallRoot, "/var/lib/Nimbarra/app");
  EXPECT_EQ(plan->ExistingLocation, "usr-local");
  EXPECT_EQ(common::encode(toJson(plan->ProbeResult)), R"({"available":false})");
  EXPECT_FALSE(NewPlan("bogus", "var-lib", "", "", "", "15.0.9"));
}

}  // namespace
}  // namespace nbr::installlocation

namespace nbr::linuxhelper {
namespace {

using nbr::testing::TempDir;

TEST(SELinuxMode, FromFolderAndEnforceFile) {
  TempDir dir;
  EXPECT_EQ(DetectSELinuxMode(dir / "absent", dir / "absent/enforce"), "disabled");
  // A plain file in place of the SELinux folder counts as disabled, just like an absent folder.
  dir.write("file", "x");
  EXPECT_EQ(DetectSELinuxMode(dir / "file", dir / "file/enforce"), "disabled");
  dir.write("se/enforce", "1\n");
  EXPECT_EQ(DetectSELinuxMode(dir / "se", dir / "se/enforce"), "enforcing");
  dir.write("se/enforce", " 0 ");
  EXPECT_EQ(DetectSELinuxMode(dir / "se", dir / "se/enforce"), "permissive");
  dir.write("se/enforce", "2");
  EXPECT_EQ(DetectSELinuxMode(dir / "se", dir / "se/enforce"), "unknown");
  // Once the folder exists, a missing enforce file gives unknown rather than disabled.
  EXPECT_EQ(DetectSELinuxMode(dir / "se", dir / "se/missing"), "unknown");
}

TEST(OSRelease, OnlyTheIDLineCounts) {
  struct Case {
    std::string text;
    bool steamos;
  } cases[] = {
      {"NAME=x\nID=\"SteamOS\"\n", true},
      {"ID='steamos'", true},
      {" ID = steamos \n", true},
      {"ID_LIKE=steamos\nID=arch\n", false},
      {"ID=steamosx\n", false},
      {"ID=arch\nID=steamos\n", false},
      {"", false},
  };
  // Quotes, blanks and letter case around the value do not matter, but the whole value must match.
  // The first ID line decides: arch followed by steamos gives false.
  for (const Case& c : cases) EXPECT_EQ(OSReleaseIsSteamOS(c.text), c.steamos) << c.text;
}

TEST(Facts, ExistingInstallOSTreeAndRecommendation) {
  TempDir dir;
  FactSources src{dir / "selinux", dir / "selinux/enforce", dir / "usr/local", dir / "os-release"};
  auto unit = dir.write("nbr-1000.service", "ExecStart=\"/var/lib/Nimbarra/app/versions/15.0.9/nimbarra.cli\"\n");
  dir.write("selinux/enforce", "1");
  auto facts = DetectFacts(unit, src);
  // The location comes from the binary path in the unit's ExecStart line.
  EXPECT_EQ(facts.Existing, "var-lib");
  EXPECT_EQ(facts.SELinux, "enforcing");
  EXPECT_FALSE(facts.SteamOS);
  // SELinux is enforcing here and would put usr-local first, so var-lib shows that the existing
  // install takes precedence.
  auto rec = RecommendLocation(unit, src);
  EXPECT_EQ(rec.location, "var-lib");
  EXPECT_EQ(rec.reasonCode, "existing_install");
  EXPECT_EQ(rec.reasonText, "保留当前健康的受管安装位置");

  auto none = RecommendLocation(dir / "missing.service", src);
  EXPECT_EQ(none.location, "usr-local");
  EXPECT_EQ(none.reasonCode, "selinux_enabled");

  // An unreadable enforce value turns SELinux to unknown, which lets the SteamOS rule further down
  // decide.
  dir.write("selinux/enforce", "x");
  dir.write("os-release", "ID=\"SteamOS\"\n");
  auto steam = RecommendLocation(dir / "missing.service", src);
  EXPECT_EQ(steam.selinuxMode, "unknown");
  EXPECT_EQ(steam.location, "var-lib");
  EXPECT_EQ(steam.reasonCode, "steamos_compatibility");
  EXPECT_EQ(steam.reasonText, "检测到 SteamOS，优先使用可写的数据分区");
}

}  // namespace
}  // namespace nbr::linuxhelper
