#pragma once

#include <string>
#include <vector>

#include "common/json.h"

namespace nbr::shell {

struct FileFilter {
  std::string name;
  std::string patterns;  // "*.crt;*.pem"
};

struct SaveDialogOptions {
  std::string title;
  std::string defaultName;
  std::vector<FileFilter> filters;
  std::string acceptLabel;
  bool createFolders = true;
};

// The options as they cross to the window process and back.
common::Json toJson(const SaveDialogOptions& options);
SaveDialogOptions saveDialogOptionsFrom(const common::Json& json);

}  // namespace nbr::shell
