// Feeds arbitrary bytes to the JSON scanner and to the library's SAX parser: both must accept the
// same texts and give the same events, also when the handler stops them at an event the input
// chooses.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../common/sax_event_recorder.h"

using namespace nbr::common::sax_recording;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  SaxRun library = runLibrarySax(text);
  if (runScanJson(text) != library) __builtin_trap();
  if (!library.events.empty()) {
    size_t stop = size % library.events.size();
    if (runScanJson(text, stop) != runLibrarySax(text, stop)) __builtin_trap();
  }
  return 0;
}
