// The window process shows a small copy of the program's icon (decoding and handing the X server
// the full-size one slowed the first paint). The copy must stay the same picture.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

struct PixbufDeleter {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufDeleter>;

Pixbuf load(const std::string& name) {
  GError* error = nullptr;
  Pixbuf p(gdk_pixbuf_new_from_file((std::string(NBR_ICON_DIR) + "/" + name).c_str(), &error));
  if (error) {
    ADD_FAILURE() << name << ": " << error->message;
    g_error_free(error);
  }
  return p;
}

// Channel value weighted by the pixel's opacity, so fully transparent pixels compare equal
// whatever colour they carry.
double premultiplied(const guchar* px, int channel) { return channel == 3 ? px[3] : px[channel] * px[3] / 255.0; }

TEST(WindowIcon, IsTheProgramIconAtWindowSize) {
  Pixbuf full = load("nimbarra.png");
  Pixbuf window = load("nimbarra-window.png");
  ASSERT_TRUE(full && window);
  int size = gdk_pixbuf_get_width(window.get());
  EXPECT_EQ(gdk_pixbuf_get_height(window.get()), size);
  EXPECT_GE(size, 64);
  EXPECT_LE(size, 128);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(window.get()));

  Pixbuf expected(gdk_pixbuf_scale_simple(full.get(), size, size, GDK_INTERP_HYPER));
  ASSERT_TRUE(expected);
  int strideA = gdk_pixbuf_get_rowstride(expected.get()), strideB = gdk_pixbuf_get_rowstride(window.get());
  const guchar* a = gdk_pixbuf_read_pixels(expected.get());
  const guchar* b = gdk_pixbuf_read_pixels(window.get());
  double total = 0, worst = 0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      for (int c = 0; c < 4; ++c) {
        double d = std::fabs(premultiplied(a + y * strideA + x * 4, c) - premultiplied(b + y * strideB + x * 4, c));
        total += d;
        worst = std::max(worst, d);
      }
    }
  }
  // Another scaler may round differently; another picture differs by far more.
  EXPECT_LT(total / (size * size * 4.0), 2.0);
  EXPECT_LT(worst, 48.0);
}

}  // namespace
