#include "serviceinstall/linuxadapter/resource_dir.h"

#include "common/files.h"
#include "serviceinstall/linuxadapter/bundle_check.h"

namespace nbr::linuxadapter {

std::vector<std::string> ResourceDirCandidates(std::string_view base, std::string_view appImage) {
  using common::joinPath;
  std::vector<std::string> out;
  if (!appImage.empty()) out.push_back(joinPath(common::parentDir(appImage), "resources"));
  std::string b(base);
  out.push_back(b);
  out.push_back(joinPath(b, "resources"));
  out.push_back(joinPath(b, "../lib/Nimbarra/resources"));
  out.push_back(std::string(ManagedResourceDir));
  out.push_back("/usr/lib/Nimbarra/resources");
  out.push_back(joinPath(b, "../lib/nbr/resources"));
  out.push_back("/usr/lib/nbr/resources");
  return out;
}

std::string ChooseResourceDir(const std::vector<std::string>& candidates) {
  for (const std::string& dir : candidates) {
    if (UsableFile(common::joinPath(dir, InstallerName)) && UsableFile(common::joinPath(dir, DaemonName)))
      return common::cleanPath(dir);
  }
  return candidates.empty() ? std::string() : common::cleanPath(candidates.front());
}

}  // namespace nbr::linuxadapter
