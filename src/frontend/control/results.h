#pragma once

// Results of the control service's own local actions.

#include <string>

#include "common/record.h"

namespace nbr::frontend {

struct DirectoryActionResult {
  bool success = false;
  std::string errorCode;  // omitted when empty
  std::string message;
  std::string path;  // omitted when empty

  static constexpr auto jsonFields() {
    using R = DirectoryActionResult;
    using common::jsonField;
    using common::Omit;
    return common::fieldList(jsonField("success", &R::success), jsonField("errorCode", &R::errorCode, Omit::Empty),
                             jsonField("message", &R::message), jsonField("path", &R::path, Omit::Empty));
  }
};
NBR_JSON_RECORD(DirectoryActionResult)

}  // namespace nbr::frontend
