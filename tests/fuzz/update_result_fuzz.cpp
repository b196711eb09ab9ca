// Feeds arbitrary file content to the reader of a failed update's result: an invalid file stays,
// a valid one is consumed, and a result written by the program reads back the same.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "appupdate/helper.h"
#include "common/text.h"
#include "scratch_dir.h"

using namespace nbr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScratchDir dir;
  static const std::string path = dir.path() + "/update-result.json";
  writeWhole(path, std::string_view(reinterpret_cast<const char*>(data), size));
  auto result = appupdate::consumeResultAt(path);
  if (!result) {
    if (!exists(path)) __builtin_trap();
    ::unlink(path.c_str());
    return 0;
  }
  if (exists(path)) __builtin_trap();
  if (!*result) return 0;  // a result the program ignores
  const appupdate::UpdateResult& r = **result;
  if (r.state != "failed" || common::trimSpace(r.message).empty()) __builtin_trap();
  if (!appupdate::WriteResult(path, r.state, r.message)) __builtin_trap();
  auto again = appupdate::consumeResultAt(path);
  if (!again || !*again ||
      (*again)->message != appupdate::cutUtf8(common::trimSpace(r.message), appupdate::ResultMessageLimit))
    __builtin_trap();
  return 0;
}
