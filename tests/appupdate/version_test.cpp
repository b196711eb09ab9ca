/*
 * Three tests pin down version handling: the order compareVersions gives, the message parseVersion
 * returns for each kind of bad text, and the parts it extracts from a good one. The order relies
 * on those parts, so a grammar change can also move results in the first table.
 */
#include "appupdate/version.h"

#include <gtest/gtest.h>

namespace nbr::appupdate {
namespace {

TEST(VersionOrder, Table) {
  struct Case {
    const char* a;
    const char* b;
    // Compared exactly, so the result has to be 1, 0 or -1 and not just carry the right sign.
    int want;
  };
  // Core numbers compare as numbers, with missing ones taken as zero: 15.0.10 beats 15.0.9, and
  // 1.2 equals 1.2.0.0. A prerelease sorts below its release; within it rc.2 comes before rc.10, a
  // number before a word, and a shorter list before its own extension. The last row uses the
  // largest unsigned 64-bit value, which signed or floating-point arithmetic would confuse with
  // its neighbour.
  const Case cases[] = {
      {"v15.0.10", "15.0.9", 1},
      {"15.0.9", "V15.0.10", -1},
      {" 15.0.9\t", "15.0.9", 0},
      {"15.1", "15.1.0", 0},
      {"1.2", "1.2.0.0", 0},
      {"1.2.0.1", "1.2", 1},
      {"15.0.9-rc.1", "15.0.9", -1},
      {"15.0.9", "15.0.9-rc.1", 1},
      {"15.0.9-rc.2", "15.0.9-rc.10", -1},
      {"15.0.9-1", "15.0.9-alpha", -1},
      {"15.0.9-alpha", "15.0.9-beta", -1},
      {"15.0.9-alpha", "15.0.9-alpha.1", -1},
      {"15.0.9-alpha.1", "15.0.9-alpha.1", 0},
      {"15.0.9-Z", "15.0.9-a", -1},  // bytes, not letters
      {"15.0.9-rc-1", "15.0.9-rc", 1},
      {"15.0.9+build.7", "15.0.9", 0},
      {"15.0.9-rc.1+a", "15.0.9-rc.1+b", 0},
      {"007.01", "7.1", 0},
      {"16.0.0", "15.99.99.99", 1},
      {"18446744073709551615.0", "18446744073709551614.0", 1},
  };
  for (const Case& c : cases) {
    auto got = compareVersions(c.a, c.b);
    ASSERT_TRUE(got) << c.a << " vs " << c.b << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.a << " vs " << c.b;
  }
}

TEST(VersionGrammar, InvalidTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Two to four core numbers are accepted, so one and five fail. A single leading 'v' is dropped,
  // which leaves "v1.0" of "vv1.0" and a first segment that is no number. A segment too large for
  // 64 bits gets the same message as a non-number.
  const Case cases[] = {
      {"", "版本为空或包含非法字符"},
      {"  v ", "版本为空或包含非法字符"},
      {"1.0 beta", "版本为空或包含非法字符"},
      {"1.0/2", "版本为空或包含非法字符"},
      {"1.0\\2", "版本为空或包含非法字符"},
      {"15", "版本主段数量无效"},
      {"1.2.3.4.5", "版本主段数量无效"},
      {"1.x", "版本主段必须为非负整数"},
      {"1..2", "版本主段必须为非负整数"},
      {"1.2.", "版本主段必须为非负整数"},
      {"1.99999999999999999999", "版本主段必须为非负整数"},
      {"1.0-", "预发布版本段为空"},
      {"1.0-rc..1", "预发布版本段为空"},
      {"1.0-rc_1", "预发布版本包含非法字符"},
      {"1.0+", "构建元数据段为空"},
      {"1.0+a.", "构建元数据段为空"},
      {"1.0+a!b", "构建元数据包含非法字符"},
      // Build metadata is checked before the core.
      {"x+", "构建元数据段为空"},
      {"vv1.0", "版本主段必须为非负整数"},
  };
  for (const Case& c : cases) {
    auto got = parseVersion(c.text);
    ASSERT_FALSE(got) << "'" << c.text << "' parsed";
    EXPECT_EQ(got.error().text(), c.message) << "'" << c.text << "'";
  }
  // A comparison reports the first side's error as it is.
  auto bad = compareVersions("15.0.9", "15");
  ASSERT_FALSE(bad);
  // Only the second argument is faulty here, and its message arrives without a prefix.
  EXPECT_EQ(bad.error().text(), "版本主段数量无效");
}

TEST(VersionGrammar, Parts) {
  auto v = parseVersion("v1.02.3-rc.1+build");
  ASSERT_TRUE(v);
  // The leading zero of "02" is lost in the numeric core, while the prerelease "1" below stays
  // text.
  EXPECT_EQ(v->core, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(v->hasPrerelease);
  EXPECT_EQ(v->prerelease, (std::vector<std::string>{"rc", "1"}));
}

}  // namespace
}  // namespace nbr::appupdate
