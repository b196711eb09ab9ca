// Feeds arbitrary file content to the backend handoff reader: it yields a record for this
// version and keeps the file, or no record and the file is gone; a record read writes back and
// reads again the same.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "frontend/control/handoff_record.h"
#include "scratch_dir.h"

using namespace nbr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScratchDir dir;
  static const std::string path = dir.path() + "/" + frontend::HandoffRecordFileName;
  constexpr const char* kVersion = "1.4.2";
  writeWhole(path, std::string_view(reinterpret_cast<const char*>(data), size));
  auto record = frontend::readBackendHandoff(path, kVersion);
  if (!record) __builtin_trap();
  if (record->schemaVersion == 0) {
    if (exists(path)) __builtin_trap();
    return 0;
  }
  if (record->schemaVersion != 1 || record->targetVersion != kVersion || !exists(path)) __builtin_trap();
  if (!frontend::writeBackendHandoff(path, *record)) __builtin_trap();
  auto again = frontend::readBackendHandoff(path, kVersion);
  if (!again || toJson(*again) != toJson(*record)) __builtin_trap();
  return 0;
}
