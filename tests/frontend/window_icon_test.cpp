// The program shows one picture: the interface's logo. The icons of the tray, the window, the
// launcher and the package are made from it at build time; each must still be that picture.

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

Pixbuf load(const std::string& path) {
  GError* error = nullptr;
  Pixbuf p(gdk_pixbuf_new_from_file(path.c_str(), &error));
  if (error) {
    ADD_FAILURE() << path << ": " << error->message;
    g_error_free(error);
  }
  return p;
}

// Channel value weighted by the pixel's opacity, so fully transparent pixels compare equal
// whatever colour they carry.
double premultiplied(const guchar* px, int channel) { return channel == 3 ? px[3] : px[channel] * px[3] / 255.0; }

struct Difference {
  double mean = 0;
  double worst = 0;
};

// `icon` against the logo scaled to its size, pixel by pixel.
Difference fromLogo(GdkPixbuf* logo, GdkPixbuf* icon) {
  int size = gdk_pixbuf_get_width(icon);
  Pixbuf expected(gdk_pixbuf_scale_simple(logo, size, size, GDK_INTERP_HYPER));
  Pixbuf a4(gdk_pixbuf_add_alpha(expected.get(), FALSE, 0, 0, 0));
  Pixbuf b4(gdk_pixbuf_add_alpha(icon, FALSE, 0, 0, 0));
  int strideA = gdk_pixbuf_get_rowstride(a4.get()), strideB = gdk_pixbuf_get_rowstride(b4.get());
  const guchar* a = gdk_pixbuf_read_pixels(a4.get());
  const guchar* b = gdk_pixbuf_read_pixels(b4.get());
  Difference d;
  double total = 0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      for (int c = 0; c < 4; ++c) {
        double v = std::fabs(premultiplied(a + y * strideA + x * 4, c) - premultiplied(b + y * strideB + x * 4, c));
        total += v;
        d.worst = std::max(d.worst, v);
      }
    }
  }
  d.mean = total / (size * size * 4.0);
  return d;
}

TEST(ProgramIcon, EverySizeIsTheLogo) {
  Pixbuf logo = load(NBR_LOGO);
  ASSERT_TRUE(logo);
  struct Row {
    const char* file;
    int minSize, maxSize;
  } rows[] = {
      {"nimbarra.png", 512, 512},        // the application's icon: tray, launcher, package
      {"nimbarra-window.png", 64, 128},  // the window's own, small enough to paint fast
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    Pixbuf icon = load(std::string(NBR_ICON_DIR) + "/" + row.file);
    ASSERT_TRUE(icon);
    int size = gdk_pixbuf_get_width(icon.get());
    EXPECT_EQ(gdk_pixbuf_get_height(icon.get()), size);
    EXPECT_GE(size, row.minSize);
    EXPECT_LE(size, row.maxSize);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon.get()));
    Difference d = fromLogo(logo.get(), icon.get());
    // Another scaler may round differently; another picture differs by far more.
    EXPECT_LT(d.mean, 2.0);
    EXPECT_LT(d.worst, 48.0);
  }
}

}  // namespace
