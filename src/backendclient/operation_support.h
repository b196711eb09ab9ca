#pragma once

// Shared pieces of the daemon operations: failure results and request time limits.

#include <chrono>

#include "backendclient/api_error.h"
#include "backendclient/client.h"
#include "backendclient/request.h"

namespace nbr::backendclient::detail {

inline constexpr Duration kResetConfigLimit = std::chrono::seconds(135);

// ok false with the error's (errorCode, message) pair.
template <typename R>
void setFailure(R& result, const common::Error& error) {
  auto [code, message] = errorView(error);
  result.ok = false;
  result.errorCode = std::move(code);
  result.message = std::move(message);
}

// Long operations are bounded only by the caller's context.
inline void liftTimeLimit(transports::HttpClient& client) { client.setTimeout(Duration::zero()); }

}  // namespace nbr::backendclient::detail
