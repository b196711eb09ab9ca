// The operating system's identity as the page receives it.

#include "shell/os_release.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace nbr::shell {
namespace {

// The three strings in want are id, name and branding, in that order; branding comes from
// PRETTY_NAME.
struct Case {
  const char* name;
  const char* text;
  OsRelease want;
};

TEST(OsRelease, Parse) {
  const std::string longName(300, 'x');
  // Quotes decide about escapes: in double quotes a backslash before a quote, a backslash or a
  // dollar sign is dropped, in single quotes \n stays two characters. A key that is absent from
  // the text leaves its field empty.
  const Case cases[] = {
      {"plain Debian",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nID=debian\nID_LIKE=\n",
       {"debian", "Debian GNU/Linux", "Debian GNU/Linux 12 (bookworm)"}},
      {"SteamOS, single quotes, comments and blanks",
       "# a comment\n\nNAME='SteamOS'\nID=steamos\nID_LIKE=arch\nPRETTY_NAME='SteamOS Holo'\n",
       {"steamos", "SteamOS", "SteamOS Holo"}},
      {"escapes in double quotes, none in single",
       "NAME=\"A \\\"quoted\\\" \\\\ name \\$x\"\nPRETTY_NAME='keeps \\n as is'\n",
       {"", "A \"quoted\" \\ name $x", "keeps \\n as is"}},
      {"spaces and carriage returns around keys and values",
       "  ID = fedora \r\nNAME=Fedora Linux\r\n",
       {"fedora", "Fedora Linux", ""}},
      {"lines without '=' and unknown keys are passed over", "garbage\nVERSION=1\n=x\nID=arch", {"arch", "", ""}},
      {"an unmatched quote is kept as written", "NAME=\"half\n", {"", "\"half", ""}},
  };
  for (const Case& c : cases) {
    OsRelease got = parseOsRelease(c.text);
    EXPECT_EQ(got.id, c.want.id) << c.name;
    EXPECT_EQ(got.name, c.want.name) << c.name;
    EXPECT_EQ(got.branding, c.want.branding) << c.name;
  }
  // 300 characters go in and 256 are kept: a long value is cut, not refused.
  EXPECT_EQ(parseOsRelease("NAME=" + longName).name.size(), 256u) << "values are bounded";
}

TEST(OsRelease, ReadsAFileAndSaysWhyItCannot) {
  nbr::testing::TempDir dir;
  const std::string path = dir / "os-release";
  // The 100 KiB of # push PRETTY_NAME beyond the limit, while ID and NAME stay in front of it. The
  // stream is a temporary, so the file is written out and closed at the end of this statement,
  // before it is read.
  std::ofstream(path) << "ID=steamos\nNAME=SteamOS\n"
                      << std::string(100 * 1024, '#') << "\nPRETTY_NAME=past the limit\n";
  auto got = readOsRelease(path);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->id, "steamos");
  EXPECT_EQ(got->branding, "") << "only the first 64 KiB are read";
  auto missing = readOsRelease(dir / "none");
  ASSERT_FALSE(missing);
  // The error text has to name the file that could not be read.
  EXPECT_NE(missing.error().text().find("none"), std::string::npos) << missing.error().text();
}

}  // namespace
}  // namespace nbr::shell
