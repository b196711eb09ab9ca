#pragma once

// Whether the machine can draw web pages on a GPU. Where it cannot (virtual machines, remote
// sessions, servers), the engine's accelerated compositor runs on a software GL and recomposites
// the whole window for every small change, which costs far more than drawing the page directly.

#include <string>
#include <vector>

namespace nbr::shell {

struct GraphicsFacts {
  // The kernel driver behind each DRM render node (/dev/dri/renderD*); "" when unknown.
  std::vector<std::string> renderNodeDrivers;
  // GL was told to draw in software: LIBGL_ALWAYS_SOFTWARE, or a software Gallium driver.
  bool softwareRequested = false;
};

// Reads the render nodes under devDri and their drivers under sysDrm, and GL's environment.
GraphicsFacts readGraphicsFacts(const std::string& devDri = "/dev/dri", const std::string& sysDrm = "/sys/class/drm");

// True when some render node belongs to a driver that draws on hardware and nothing asked GL to
// draw in software.
bool gpuDrawingUsable(const GraphicsFacts& facts);

}  // namespace nbr::shell
