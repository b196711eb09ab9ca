#include "serviceinstall/linuxadapter/staging.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/files.h"

namespace nbr::linuxadapter {

common::Result<std::string> CopyStager::Stage(const std::string& resourceDir) {
  // A bundle need not carry the optional files; one that is absent is not copied. Anything else
  // that is not a plain file is left for the copier to refuse.
  std::vector<StagingEntry> present;
  for (const StagingEntry& entry : StagingEntries) {
    struct stat st {};
    if (lstat(common::joinPath(resourceDir, entry.name).c_str(), &st) != 0 && errno == ENOENT) continue;
    present.push_back(entry);
  }
  privilegedstage::CopyOptions options;
  options.tempRoot = tempRoot_;
  auto staged = TRY(privilegedstage::Copy(resourceDir, present, options));
  return staged.dir;
}

void CopyStager::Remove(const std::string& stagedDir) {
  std::error_code ignored;
  std::filesystem::remove_all(stagedDir, ignored);
}

}  // namespace nbr::linuxadapter
