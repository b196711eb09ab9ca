/*
 * A single table runs validateOfficialURL over pairs of URL and required path prefix, checking
 * which are accepted and that a refusal gives the same message whichever rule was broken. The URLs
 * are built around updateHost(), so the table follows the configured host.
 */
#include "appupdate/official_url.h"

#include <gtest/gtest.h>

#include <string>

namespace nbr::appupdate {
namespace {

TEST(OfficialURL, Table) {
  const std::string host(updateHost());
  struct Case {
    std::string url;
    std::string_view prefix;
    bool ok;
  };
  // Outer whitespace and the case of scheme and host are forgiven, but the path is matched as
  // written: "/quillpost/v15/" fails, and so does "%5615", although %56 is an escaped 'V'. The row
  // with port 8443 swaps the first host label for "UPDATE.", so it names the right host only when
  // that label is "update"; its expected result is computed for this reason. AnyPathPrefix still
  // needs a path, if only "/". In the "#@" row the '#' ends the host part, so the official name
  // after it is merely fragment text.
  const Case cases[] = {
      {"https://" + host + "/Quillpost/V15/NBR.ini", ReleasePathPrefix, true},
      {"  https://" + host + "/Quillpost/V15/NBR.ini\n", ReleasePathPrefix, true},
      {"HTTPS://" + host + "/Quillpost/V15/a.zip", ReleasePathPrefix, true},
      {"https://UPDATE." + host.substr(host.find('.') + 1) + ":8443/Quillpost/V15/a.zip", ReleasePathPrefix,
       host.starts_with("update.")},
      {"https://" + host + "/notes/15.1", AnyPathPrefix, true},
      {"https://" + host + "/", AnyPathPrefix, true},
      {"https://" + host, AnyPathPrefix, false},
      {"http://" + host + "/Quillpost/V15/NBR.ini", ReleasePathPrefix, false},
      {"https://" + host + "/Quillpost/V15/NBR.ini?x=1", ReleasePathPrefix, false},
      {"https://" + host + "/Quillpost/V15/NBR.ini?", ReleasePathPrefix, false},
      {"https://" + host + "/Quillpost/V15/NBR.ini#top", ReleasePathPrefix, false},
      {"https://user@" + host + "/Quillpost/V15/NBR.ini", ReleasePathPrefix, false},
      {"https://user:pw@" + host + "/Quillpost/V15/NBR.ini", ReleasePathPrefix, false},
      {"https://" + host + ".evil.example/Quillpost/V15/NBR.ini", ReleasePathPrefix, false},
      {"https://evil.example/" + host + "/Quillpost/V15/NBR.ini", ReleasePathPrefix, false},
      {"https://evil.example#@" + host + "/Quillpost/V15/NBR.ini", ReleasePathPrefix, false},
      {"https://" + host + ":x/Quillpost/V15/NBR.ini", ReleasePathPrefix, false},
      {"https://" + host + "/quillpost/v15/NBR.ini", ReleasePathPrefix, false},
      {"https://" + host + "/Quillpost/%5615/NBR.ini", ReleasePathPrefix, false},
      {"https://" + host + "/Quillpost/V15", ReleasePathPrefix, false},
      {"https://" + host + "/Quillpost/V15/a b.zip", ReleasePathPrefix, false},
      {"//" + host + "/Quillpost/V15/NBR.ini", ReleasePathPrefix, false},
      {"", ReleasePathPrefix, false},
  };
  const std::string message = "只允许 " + host + " 的固定 HTTPS 发布路径";
  for (const Case& c : cases) {
    auto got = validateOfficialURL(c.url, c.prefix);
    // An expectation rather than an assertion, so one wrong row does not hide the rows after it.
    EXPECT_EQ(got.has_value(), c.ok) << c.url;
    if (!got) {
      EXPECT_EQ(got.error().text(), message);
    }
  }
}

}  // namespace
}  // namespace nbr::appupdate
