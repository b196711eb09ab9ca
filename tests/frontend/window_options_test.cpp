/*
 * Turns a filled-in set of window options into JSON and back, then spoils that JSON one field at a
 * time and expects the reader to refuse it. Both tests start from sample(), so the first one also
 * shows that the record is accepted before the second one changes it. The conversions are called
 * directly, with no window process started.
 */
#include <gtest/gtest.h>

#include "frontend/window_process_host.h"

namespace nbr::frontend {
namespace {

using common::Json;

shell::WindowOptions sample() {
  shell::WindowOptions o;
  o.name = "main-3";
  o.title = "标题";
  o.width = 1180;
  o.height = 720;
  o.minWidth = 960;
  o.minHeight = 600;
  o.frameless = true;
  // Only the first and last bytes are set; the middle two keep their default, so the round trip
  // should give 17, 255, 255, 255.
  o.background[0] = 17;
  o.background[3] = 255;
  o.startPath = "/?nbr-tray-error=1";
  o.hidden = true;
  return o;
}

TEST(WindowOptionsRecord, CrossesTheChannelUnchanged) {
  auto back = window_channel::windowOptionsFrom(window_channel::windowOptionsToJson(sample()));
  ASSERT_TRUE(back) << back.error().text();
  auto want = sample();
  EXPECT_EQ(back->name, want.name);
  EXPECT_EQ(back->title, want.title);
  EXPECT_EQ(back->width, want.width);
  EXPECT_EQ(back->minHeight, want.minHeight);
  EXPECT_EQ(back->frameless, want.frameless);
  EXPECT_EQ(back->startPath, want.startPath);
  EXPECT_EQ(back->hidden, want.hidden);
  EXPECT_EQ(std::vector<uint8_t>(back->background, back->background + 4), (std::vector<uint8_t>{17, 255, 255, 255}));
}

TEST(WindowOptionsRecord, RefusesWhatTheWindowCannotTakeOn) {
  struct Row {
    const char* what;
    const char* key;
    // Null stands for a missing key: the loop erases the key instead of storing null.
    Json value;
  };
  const Row rows[] = {
      {"empty name", "name", ""},
      {"long name", "name", std::string(65, 'a')},
      {"start path off the origin", "startPath", "https://example.com/"},
      {"start path without slash", "startPath", "index.html"},
      {"zero width", "width", 0},
      {"huge height", "height", 100000},
      {"negative minimum", "minWidth", -1},
      {"width as text", "width", "1180"},
      {"flag as number", "hidden", 1},
      {"short background", "background", Json::array({1, 2, 3})},
      {"background beyond a byte", "background", Json::array({1, 2, 3, 256})},
      {"missing title", "title", nullptr},
  };
  for (const auto& row : rows) {
    // Each row spoils a new valid record, so an earlier row's bad value can't cause this row's
    // refusal.
    Json j = window_channel::windowOptionsToJson(sample());
    if (row.value.is_null()) {
      j.erase(row.key);
    } else {
      j[row.key] = row.value;
    }
    EXPECT_FALSE(window_channel::windowOptionsFrom(j)) << row.what;
  }
  EXPECT_FALSE(window_channel::windowOptionsFrom(Json::array()));
}

}  // namespace
}  // namespace nbr::frontend
