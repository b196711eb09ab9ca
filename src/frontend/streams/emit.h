#pragma once

#include <functional>
#include <string>

#include "common/json.h"

namespace nbr::frontend {

// Sends one named event with its payload to the page. Never called with a lock held.
using EmitFn = std::function<void(const std::string& event, const common::Json& payload)>;

}  // namespace nbr::frontend
