/*
 * Lists the possible resource folders in order of preference without touching the disk, then
 * probes them for the installer and the daemon.
 */
#include "serviceinstall/linuxadapter/resource_dir.h"

#include "common/files.h"
#include "serviceinstall/linuxadapter/bundle_check.h"

namespace nbr::linuxadapter {

std::vector<std::string> ResourceDirCandidates(std::string_view base, std::string_view appImage) {
  // Kept as written: "bin/.." must go through the file system when bin is a link.
  std::vector<std::string> out;
  // For "/opt/x/A.AppImage" this is "/opt/x/resources", ahead of the folders derived from `base`.
  if (!appImage.empty()) out.push_back(common::parentDir(appImage) + "/resources");
  std::string b(base);
  out.push_back(b);
  out.push_back(b + "/resources");
  out.push_back(b + "/../lib/Nimbarra/resources");
  out.push_back(std::string(ManagedResourceDir));
  out.push_back("/usr/lib/Nimbarra/resources");
  out.push_back(b + "/../lib/nbr/resources");
  out.push_back("/usr/lib/nbr/resources");
  return out;
}

std::string ChooseResourceDir(const std::vector<std::string>& candidates) {
  for (const std::string& dir : candidates) {
    if (UsableFile(dir + "/" + std::string(InstallerName)) && UsableFile(dir + "/" + std::string(DaemonName)))
      return common::cleanPath(dir);
  }
  // The fallback was probed and found incomplete, so a returned path does not prove that the files
  // exist; an empty list gives an empty string.
  return candidates.empty() ? std::string() : common::cleanPath(candidates.front());
}

}  // namespace nbr::linuxadapter
