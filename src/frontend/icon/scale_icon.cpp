// Writes the program's icon at one size from the interface's logo, the one picture the program
// shows: scale_icon LOGO SIZE OUTPUT.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s LOGO SIZE OUTPUT\n", argv[0]);
    return 2;
  }
  const int size = std::atoi(argv[2]);
  if (size < 16 || size > 1024) {
    std::fprintf(stderr, "scale_icon: bad size %s\n", argv[2]);
    return 2;
  }
  g_autoptr(GError) error = nullptr;
  g_autoptr(GdkPixbuf) logo = gdk_pixbuf_new_from_file(argv[1], &error);
  if (!logo) {
    std::fprintf(stderr, "scale_icon: %s: %s\n", argv[1], error->message);
    return 1;
  }
  if (gdk_pixbuf_get_width(logo) != gdk_pixbuf_get_height(logo)) {
    std::fprintf(stderr, "scale_icon: %s is not square\n", argv[1]);
    return 1;
  }
  g_autoptr(GdkPixbuf) icon = gdk_pixbuf_scale_simple(logo, size, size, GDK_INTERP_HYPER);
  // Written beside the output and renamed, so a failed run leaves no half icon behind.
  const std::string partial = std::string(argv[3]) + ".part";
  if (!icon || !gdk_pixbuf_save(icon, partial.c_str(), "png", &error, "compression", "9", nullptr)) {
    std::fprintf(stderr, "scale_icon: %s: %s\n", argv[3], error ? error->message : "scaling failed");
    std::remove(partial.c_str());
    return 1;
  }
  if (std::rename(partial.c_str(), argv[3]) != 0) {
    std::perror(argv[3]);
    std::remove(partial.c_str());
    return 1;
  }
  return 0;
}
