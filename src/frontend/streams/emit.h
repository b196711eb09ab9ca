#pragma once

#include <functional>
#include <string>

#include "common/json.h"

namespace nbr::frontend {

// Sends one named event with its payload to the page. Never called with a lock held.
using EmitFn = std::function<void(const std::string& event, const common::Json& payload)>;

// The same for a payload already written as JSON text in the page's form (common::toJsonText):
// busy streams send thousands of entries a second and skip building a document for each batch.
using EmitTextFn = std::function<void(const std::string& event, std::string payloadJson)>;

// Whether a page would receive an event sent now. Streams keep their state either way but build
// no payload that would be dropped: with the window released, the payloads were most of what the
// resident program spent on a busy daemon. Empty means always.
using PageOpenFn = std::function<bool()>;

}  // namespace nbr::frontend
