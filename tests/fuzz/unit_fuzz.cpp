// Feeds arbitrary unit text to the unit readers; a path they accept must be a managed one.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "serviceinstall/systemdunit/unit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto exe = nbr::systemdunit::ParseInstalledBinary(text);
  if (exe && !nbr::systemdunit::ManagedBinary(exe->Path)) __builtin_trap();
  (void)nbr::systemdunit::ParseStartsService(text);
  return 0;
}
