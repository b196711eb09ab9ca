/*
 * Checks a resource folder in two passes: the manifest verification first, then an lstat of the
 * manifest and of each resource it lists. CheckSourceBundle puts the installer's own check ahead
 * of both, and the first failure ends the check with its error.
 */
#include "serviceinstall/linuxadapter/bundle_check.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/files.h"
#include "common/version.h"

namespace nbr::linuxadapter {

using common::Error;
using common::fail;

bool UsableFile(const std::string& path) {
  // Only the last path component is kept from being followed; links in the folders above it still
  // resolve.
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

common::Result<resourcebundle::Manifest> CheckBundle(const std::string& dir, const std::string& version) {
  auto manifest = TRY(resourcebundle::Verify(
      dir, resourcebundle::ServiceBundleExpectation(version.empty() ? std::string(kProductVersion) : version)));
  // Verify reads through links; a link swapped in later must not pass for a file.
  std::string manifestPath = common::joinPath(dir, resourcebundle::ManifestFileName);
  // EACCES stands for every unusable file, a missing one included; the path tells which.
  if (!UsableFile(manifestPath)) return fail(Error::fromErrno(EACCES, manifestPath));
  for (const resourcebundle::Resource& r : manifest.Resources) {
    std::string path = common::joinPath(dir, r.Name);
    if (!UsableFile(path)) return fail(Error::fromErrno(EACCES, path));
  }
  return manifest;
}

common::Result<resourcebundle::Manifest> CheckSourceBundle(const std::string& helperPath,
                                                           const std::string& resourceDir, const std::string& version) {
  if (!UsableFile(helperPath)) return fail(Error::fromErrno(EACCES, helperPath));
  return CheckBundle(resourceDir, version);
}

}  // namespace nbr::linuxadapter
