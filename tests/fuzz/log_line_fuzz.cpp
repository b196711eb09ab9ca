// Feeds arbitrary bytes to the log stream's line decoder and to the document decoder it replaced:
// both must accept the same lines and read the same event, the entry's fields included.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backendclient/log_line_decoder.h"
#include "decode_via_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  nbr::backendclient::LogStreamEvent direct, viaDocument;
  bool directOk = nbr::backendclient::decodeLogStreamLine(line, direct);
  if (directOk != decodeViaDocument(line, viaDocument)) __builtin_trap();
  if (directOk && (toJson(direct) != toJson(viaDocument) || direct.entry.has_value() != viaDocument.entry.has_value() ||
                   (direct.entry && direct.entry->fields.dump() != viaDocument.entry->fields.dump())))
    __builtin_trap();
  return 0;
}
