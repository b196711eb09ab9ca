#pragma once

// Shared pieces of the daemon operations: failure results and request time limits.

#include <chrono>

#include "backendclient/api_error.h"
#include "backendclient/client.h"
#include "backendclient/request.h"

namespace nbr::backendclient::detail {

inline constexpr Duration kResetConfigLimit = std::chrono::seconds(135);

// The answer of the configuration calls: {"message", "config"} (the message only on reset).
struct ConfigAnswer {
  std::string message;
  ConfigDocument config;
  static constexpr auto jsonFields() {
    return fieldList(common::jsonField("message", &ConfigAnswer::message),
                     common::jsonField("config", &ConfigAnswer::config));
  }
};
NBR_JSON_RECORD(ConfigAnswer)

// A whole-document write based on a revision.
struct ConfigWrite {
  uint64_t revision = 0;
  Settings settings;
  static constexpr auto jsonFields() {
    return fieldList(common::jsonField("revision", &ConfigWrite::revision),
                     common::jsonField("settings", &ConfigWrite::settings));
  }
};
NBR_JSON_RECORD(ConfigWrite)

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
