// Feeds arbitrary bytes to the connection stream's line decoder and to the document decoder it
// replaced: both must accept the same lines and read the same event from them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backendclient/connection_line_decoder.h"
#include "decode_via_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  nbr::backendclient::ConnectionStreamEvent direct, viaDocument;
  bool directOk = nbr::backendclient::decodeConnectionStreamLine(line, direct);
  if (directOk != decodeViaDocument(line, viaDocument)) __builtin_trap();
  if (directOk &&
      (toJson(direct) != toJson(viaDocument) || direct.upserts.has_value() != viaDocument.upserts.has_value() ||
       direct.removed.has_value() != viaDocument.removed.has_value()))
    __builtin_trap();
  return 0;
}
