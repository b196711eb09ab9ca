#pragma once

// The one message shape between the page and the program.
//
// Page to program (JSON text posted through the "nbr" script message handler):
//   {"id": <number>, "method": "<Name>", "args": [ ... ]}   call a bound method
//   {"cancel": <number>}                                   cancel a running call
// Program to page (a JSON text handed as a string to the page's handler):
//   window.nbrBridge.onReply('{"id":1,"ok":true,"result":...}')
//   window.nbrBridge.onReply('{"id":1,"ok":false,"error":"..."}')
//   window.nbrBridge.onEvent('{"name":"nbr:...","data":...}')
// Replies and events travel as string literals, so the page parses 64-bit integers itself and
// no data ever becomes script.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "common/json.h"

namespace nbr::shell {

using common::Json;

// Under test automation only: a factor (0 < f <= 1) by which the program's deadlines and the
// page's waits are shortened alike, so end-to-end tests run the slow paths in little time.
inline constexpr const char* kAutomationTimeScaleVariable = "NBR_AUTOMATION_TIME_SCALE";

// Upper bound of one posted message; larger ones are refused before parsing.
inline constexpr size_t kMaxBridgeMessageBytes = 8 * 1024 * 1024;
// Call IDs are JavaScript numbers: exact integers up to 2^53 - 1.
inline constexpr uint64_t kMaxCallId = (uint64_t{1} << 53) - 1;

struct BridgeCall {
  uint64_t id = 0;
  std::string method;
  Json args = Json::array();
};

struct BridgeCancel {
  uint64_t id = 0;
};

using BridgeMessage = std::variant<BridgeCall, BridgeCancel>;

// Parses a posted message. A message that is not one of the two shapes is an error; when the
// message still carries a usable ID, `idOf` finds it so the page's promise can be rejected.
common::Result<BridgeMessage> parseBridgeMessage(std::string_view text);
// The ID of a malformed call, when one can be read (0 otherwise).
uint64_t callIdOf(std::string_view text);

std::string replyOk(uint64_t id, const Json& result);
std::string replyError(uint64_t id, std::string_view error);
std::string eventMessage(std::string_view name, const Json& data);
// The same for a payload already written in the page's form (ASCII only, as common::toJsonText
// writes it).
std::string eventMessageText(std::string_view name, std::string_view payloadJson);

// Script that hands `message` to `window.nbrBridge.<handler>` as a string literal.
std::string deliveryScript(std::string_view handler, std::string_view message);

}  // namespace nbr::shell
