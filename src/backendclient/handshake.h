#pragma once

#include <optional>
#include <string>

#include "backendclient/status_records.h"
#include "common/context.h"
#include "common/error.h"
#include "transports/http_client.h"

namespace nbr::backendclient {

inline constexpr size_t kHandshakeResponseLimit = 1 << 20;

// The daemon refused the bearer token.
struct CredentialRejected {};

// An authenticated GET of a handshake answer (at most 1 MiB of JSON).
common::Status getJSON(const common::ContextPtr& ctx, transports::HttpClient& client, const std::string& url,
                       const std::string& token, common::Json& target);

// "authentication_failed", "control_timeout" or "control_unreachable".
std::string classifyError(const common::Error& error);

struct HandshakeFailure {
  std::string code;
  common::Error error;
};

// health, capabilities and status; an incompatible API version ends it early with a view.
std::expected<ConnectionView, HandshakeFailure> handshake(const common::ContextPtr& ctx,
                                                          transports::HttpClient& client,
                                                          const std::string& baseURL, const std::string& token);

}  // namespace nbr::backendclient
