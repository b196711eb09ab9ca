// Feeds a byte stream to the window channel's frame reader, cut where the input says, and reads
// each frame as a record: the frames must not depend on where the reads ended, and an event keeps
// its text as received.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/channel.h"

using namespace nbr::shell;

namespace {

// The frames of `stream` read in pieces of the given sizes (cycled); `failed` when the reader refused.
std::vector<std::string> framesOf(std::string_view stream, std::string_view cuts, bool& failed) {
  FrameReader reader;
  std::vector<std::string> frames;
  failed = false;
  size_t at = 0;
  for (size_t i = 0; at < stream.size(); ++i) {
    size_t n = cuts.empty() ? stream.size() : 1 + static_cast<unsigned char>(cuts[i % cuts.size()]) % 64;
    n = std::min(n, stream.size() - at);
    if (!reader.feed(stream.substr(at, n))) {
      failed = true;
      break;
    }
    at += n;
    while (auto frame = reader.next()) frames.push_back(std::move(*frame));
    if (reader.failed()) {
      failed = true;
      break;
    }
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte says how many cut sizes follow; the rest is the stream.
  size_t nCuts = input.empty() ? 0 : std::min<size_t>(static_cast<unsigned char>(input[0]) % 8, input.size() - 1);
  std::string_view cuts = input.substr(input.empty() ? 0 : 1, nCuts);
  std::string_view stream = input.substr(input.empty() ? 0 : 1 + nCuts);

  bool failedInPieces = false, failedWhole = false;
  auto pieces = framesOf(stream, cuts, failedInPieces);
  auto whole = framesOf(stream, {}, failedWhole);
  if (failedInPieces != failedWhole) __builtin_trap();
  if (!failedWhole && pieces != whole) __builtin_trap();

  for (const std::string& frame : whole) {
    if (encodeFrame(frame).substr(4) != frame) __builtin_trap();
    auto message = parseChannelMessage(frame);
    if (!message) continue;
    if (auto* event = std::get_if<ChannelEvent>(&*message)) {
      if (event->name.empty() || event->text != frame) __builtin_trap();
    } else if (auto* call = std::get_if<ChannelCall>(&*message)) {
      if (call->method.empty() || !call->args.is_array()) __builtin_trap();
    }
  }
  return 0;
}
