/*
 * Checks when a process counts as running from an AppImage: the image's path is given only if the
 * executable lies below the mount folder. The rule is first tested on plain strings with
 * appImageOf(), then through runningAppImage() on the environment and executable of the test
 * process itself.
 */
#include "common/app_image.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace nbr::common {
namespace {

namespace fs = std::filesystem;

// APPIMAGE counts only for the process inside that AppImage's mount, not for a program it
// started that inherited the variable.
TEST(AppImage, OnlyTheProcessInsideIt) {
  // An empty `want` means that the process is not inside the image. The folder ending in "/../x"
  // really names /tmp/x, which does not hold the executable.
  struct Case {
    const char* image;
    const char* dir;
    const char* exe;
    const char* want;
  } cases[] = {
      {"/home/u/N.AppImage", "/tmp/.mount_N1", "/tmp/.mount_N1/usr/bin/frontend", "/home/u/N.AppImage"},
      {"/home/u/N.AppImage", "/tmp/.mount_N1/", "/tmp/.mount_N1/frontend", "/home/u/N.AppImage"},
      {"/home/u/N.AppImage", "", "/tmp/.mount_N1/usr/bin/frontend", ""},                 // no APPDIR
      {"/home/u/N.AppImage", "/tmp/.mount_Other", "/opt/nimbarra/frontend", ""},         // inherited
      {"/home/u/N.AppImage", "/tmp/.mount_N1", "/tmp/.mount_N10/usr/bin/frontend", ""},  // a sibling mount
      {"/home/u/N.AppImage", "/tmp/.mount_N1", "/tmp/.mount_N1", ""},                    // the folder itself
      {"/home/u/N.AppImage", "/tmp/.mount_N1/../x", "/tmp/.mount_N1/frontend", ""},
      {"", "/tmp/.mount_N1", "/tmp/.mount_N1/frontend", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " | " + c.dir + " | " + c.exe);
    EXPECT_EQ(appImageOf(c.image, c.dir, c.exe), c.want);
  }
}

TEST(AppImage, ThisProcess) {
  const std::string self = fs::read_symlink("/proc/self/exe");
  setenv("APPIMAGE", "/home/u/N.AppImage", 1);
  unsetenv("APPDIR");
  EXPECT_EQ(runningAppImage(), "");
  // The test binary's own folder plays the mount, so the executable is inside it wherever the
  // build puts it.
  setenv("APPDIR", fs::path(self).parent_path().c_str(), 1);
  EXPECT_EQ(runningAppImage(), "/home/u/N.AppImage");
  setenv("APPDIR", "/nonexistent-appdir", 1);
  EXPECT_EQ(runningAppImage(), "");
  // The environment belongs to the whole process, so tests that run later would see these values.
  unsetenv("APPDIR");
  unsetenv("APPIMAGE");
}

}  // namespace
}  // namespace nbr::common
