/*
 * Hands posted texts to printPaintTrace and compares the captured stderr: text that starts with
 * "page " is labelled nbr-page, other text nbr-first-paint.
 */
#include "shell/paint_trace.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// What the page posts reaches stderr as one bounded line, named by its kind.
TEST(PaintTrace, PrintsEachReportAsOneBoundedLine) {
  struct Case {
    std::string posted, printed;
  };
  // The limit of 1024 covers the posted text including "page ", which leaves 1024 - 5 = 1019 of
  // the y characters. "pages" lacks the space, so it is printed whole under the other label.
  const Case cases[] = {
      {"1797450762474.5", "nbr-first-paint 1797450762474.5\n"},
      {"page fcp=91.0 status-live=258.0", "nbr-page fcp=91.0 status-live=258.0\n"},
      {"page ", "nbr-page \n"},
      {"pages", "nbr-first-paint pages\n"},
      {std::string(5000, 'x'), "nbr-first-paint " + std::string(1024, 'x') + "\n"},
      {"page " + std::string(5000, 'y'), "nbr-page " + std::string(1019, 'y') + "\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    nbr::shell::printPaintTrace(c.posted);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed) << c.posted.substr(0, 40);
  }
}

}  // namespace
