// Whether the window draws through the GPU, from what a machine's /dev/dri and /sys/class/drm
// show and what GL's environment asks for.

#include "shell/gpu_drawing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "temp_dir.h"

namespace nbr::shell {
namespace {

namespace fs = std::filesystem;

// A machine's device folders: each node, and the driver its /sys entry links to ("" for none).
struct Machine {
  testing::TempDir dir;
  // Lays out one node as readGraphicsFacts looks for it: an entry in dev/dri and a device folder
  // of the same name under sys. An empty driver leaves the link out.
  void node(const std::string& name, const std::string& driver) {
    dir.write("dev/dri/" + name, "");
    fs::create_directories(dir / ("sys/" + name + "/device"));
    if (!driver.empty()) {
      fs::create_directories(dir / ("drivers/" + driver));
      // As in sysfs, the driver's name is the last part of the link's target, so drivers/i915
      // means i915.
      fs::create_symlink(dir / ("drivers/" + driver), dir / ("sys/" + name + "/device/driver"));
    }
  }
  GraphicsFacts read() const { return readGraphicsFacts(dir / "dev/dri", dir / "sys"); }
};

// devDri says whether dev/dri is created, so that a machine without the folder can be described;
// usable is the expected verdict.
struct Case {
  const char* name;
  bool devDri;
  std::vector<std::pair<std::string, std::string>> nodes;
  bool usable;
};

TEST(GpuDrawing, FromTheMachinesNodes) {
  // A value inherited from the surrounding shell could overrule the nodes, as the next test shows,
  // so both variables are cleared first.
  unsetenv("LIBGL_ALWAYS_SOFTWARE");
  unsetenv("GALLIUM_DRIVER");
  // What counts is a render node with a driver other than vgem: card0 alone gives false, vgem
  // beside amdgpu gives true. An unknown driver gets the benefit of the doubt.
  const Case cases[] = {
      {"no /dev/dri at all (a container, Xvfb on a server)", false, {}, false},
      {"a display node without a render node", true, {{"card0", "simpledrm"}}, false},
      {"an Intel GPU", true, {{"card0", "i915"}, {"renderD128", "i915"}}, true},
      {"only the virtual GEM driver", true, {{"renderD128", "vgem"}}, false},
      {"vgem beside a real GPU", true, {{"renderD128", "vgem"}, {"renderD129", "amdgpu"}}, true},
      {"a render node whose driver is not shown", true, {{"renderD128", ""}}, true},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that nodes of an earlier case do not count in this one.
    Machine m;
    if (c.devDri) fs::create_directories(m.dir / "dev/dri");
    for (const auto& [node, driver] : c.nodes) m.node(node, driver);
    EXPECT_EQ(gpuDrawingUsable(m.read()), c.usable) << c.name;
  }
}

TEST(GpuDrawing, SoftwareGlAskedForWinsOverAGpu) {
  Machine m;
  m.node("renderD128", "i915");
  const std::pair<const char*, const char*> asks[] = {
      {"LIBGL_ALWAYS_SOFTWARE", "1"}, {"GALLIUM_DRIVER", "llvmpipe"}, {"GALLIUM_DRIVER", "softpipe"}};
  for (const auto& [name, value] : asks) {
    setenv(name, value, 1);
    EXPECT_FALSE(gpuDrawingUsable(m.read())) << name << "=" << value;
    // Cleared before the next row, which must see its own variable alone.
    unsetenv(name);
  }
  // Being set is not enough. "0" and an empty value do not ask for software drawing, and a
  // GALLIUM_DRIVER that names a hardware driver such as iris leaves the GPU in use.
  const std::pair<const char*, const char*> noAsks[] = {
      {"LIBGL_ALWAYS_SOFTWARE", "0"}, {"LIBGL_ALWAYS_SOFTWARE", ""}, {"GALLIUM_DRIVER", "iris"}};
  for (const auto& [name, value] : noAsks) {
    setenv(name, value, 1);
    EXPECT_TRUE(gpuDrawingUsable(m.read())) << name << "=" << value;
    unsetenv(name);
  }
}

}  // namespace
}  // namespace nbr::shell
