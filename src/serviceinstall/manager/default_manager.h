#pragma once

// The service manager over this platform's adapter.

#include <memory>
#include <string_view>

#include "serviceinstall/manager/manager.h"

namespace nbr::serviceinstall {

// `version` is the version of the bundle the program ships (trimmed; empty gives the fallback).
std::shared_ptr<Manager> NewDefaultForVersion(std::string_view version);

}  // namespace nbr::serviceinstall
