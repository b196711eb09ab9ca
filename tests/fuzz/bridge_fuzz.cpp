// Feeds arbitrary text to the page's message reader, and hands it back to the page as the
// program does: a call's ID must be the one read for a rejection, and what goes back into the
// page's script must stay printable ASCII inside one string literal.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/bridge_protocol.h"

using namespace nbr::shell;

namespace {

void requirePrintableAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = parseBridgeMessage(text);
  uint64_t id = callIdOf(text);
  if (id > kMaxCallId) __builtin_trap();
  if (message) {
    if (auto* call = std::get_if<BridgeCall>(&*message)) {
      if (call->id != id || call->method.empty() || !call->args.is_array()) __builtin_trap();
    } else if (std::get<BridgeCancel>(*message).id > kMaxCallId) {
      __builtin_trap();
    }
  }

  // The input as an error text and as a message handed to the page.
  std::string reply = replyError(id, text);
  requirePrintableAscii(reply);
  std::string script = deliveryScript("onReply", reply);
  requirePrintableAscii(script);
  std::string event = deliveryScript("onEvent", eventMessage(text, Json(std::string(text))));
  requirePrintableAscii(event);
  // One literal: the script ends right after it, so nothing in the message escaped from it.
  auto literal = Json::parse(script.substr(script.find('(') + 1, script.size() - script.find('(') - 3), nullptr, false);
  if (!literal.is_string() || literal.get<std::string>() != reply) __builtin_trap();
  return 0;
}
