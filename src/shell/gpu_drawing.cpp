/*
 * Decides whether pages can be drawn on a GPU. One function collects facts from the device
 * directories and the environment; the other judges them without touching the system.
 */
#include "shell/gpu_drawing.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace nbr::shell {
namespace {

// Unset, empty, "0", "false" and "no" count as off; anything else, even "FALSE", counts as on.
bool truthy(const char* value) {
  if (!value || !*value) return false;
  std::string_view v(value);
  return v != "0" && v != "false" && v != "no";
}

// Drivers with a render node that only hand out buffers; Mesa draws in software on them.
constexpr std::array kBufferOnlyDrivers{std::string_view("vgem")};
constexpr std::array kSoftwareGallium{std::string_view("llvmpipe"), std::string_view("softpipe"),
                                      std::string_view("swr")};

}  // namespace

GraphicsFacts readGraphicsFacts(const std::string& devDri, const std::string& sysDrm) {
  namespace fs = std::filesystem;
  GraphicsFacts facts;
  std::error_code ec;
  for (fs::directory_iterator it(devDri, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("renderD")) continue;
    // The link's last component is the driver name: a target ending in "drivers/i915" gives
    // "i915".
    fs::path driver = fs::read_symlink(fs::path(sysDrm) / name / "device" / "driver", ec);
    facts.renderNodeDrivers.push_back(ec ? std::string() : driver.filename().string());
    // An unreadable link must not end the scan, and the loop stops on any error left in `ec`.
    ec.clear();
  }
  const char* gallium = std::getenv("GALLIUM_DRIVER");
  facts.softwareRequested =
      truthy(std::getenv("LIBGL_ALWAYS_SOFTWARE")) ||
      (gallium && std::ranges::find(kSoftwareGallium, std::string_view(gallium)) != kSoftwareGallium.end());
  return facts;
}

bool gpuDrawingUsable(const GraphicsFacts& facts) {
  if (facts.softwareRequested) return false;
  // An unknown driver ("") counts as usable; with no render nodes the answer is false.
  return std::ranges::any_of(facts.renderNodeDrivers, [](const std::string& driver) {
    return std::ranges::find(kBufferOnlyDrivers, std::string_view(driver)) == kBufferOnlyDrivers.end();
  });
}

}  // namespace nbr::shell
