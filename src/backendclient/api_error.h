#pragma once

// The error value of every daemon answer that is not the expected status, and of the few
// refusals the client makes in the daemon's place.

#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "backendclient/rule_records.h"
#include "backendclient/settings.h"
#include "common/json.h"
#include "transports/http_client.h"

namespace nbr::backendclient {

inline constexpr size_t kErrorEnvelopeLimit = 1 << 20;

struct APIError {
  std::string Field;
  int64_t Line = 0;
  int Status = 0;  // 0 when the client made the error itself
  std::string Code;
  std::string Message;
  std::string FailedComponent;
  std::string Detail;
  std::string OperationID;
  std::optional<ConfigDocument> CurrentConfig;     // sent with revision conflicts
  std::optional<UserFileStatus> CurrentUserFile;   // sent with user-file conflicts

  // Message, or "控制接口返回状态 %d" when there is none.
  std::string text() const;
  common::Error toError() const;
};

// A refusal made locally (Status 0).
common::Error localAPIError(std::string code, std::string message);

// Reads the error envelope (at most 1 MiB) from a failed answer.
APIError decodeAPIError(transports::Response& response);

// The (errorCode, message) pair of a failed operation's result.
std::pair<std::string, std::string> errorView(const common::Error& error);

}  // namespace nbr::backendclient
