// Feeds arbitrary text to the readers of the daemon's settings document and operation records
// as the client decodes an answer: a record read must write back to JSON that reads again into
// the same record.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backendclient/operation_support.h"

using namespace nbr;
using namespace nbr::backendclient;

namespace {

template <typename T>
void roundTrip(const common::Json& answer) {
  T first;
  if (!decodeAnswer(answer, first)) return;
  common::Json written = toJson(first);
  T second;
  if (!decodeAnswer(written, second) || toJson(second) != written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto answer = common::decodeValue(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer) return 0;
  roundTrip<detail::ConfigAnswer>(*answer);
  roundTrip<ConfigDocument>(*answer);
  roundTrip<Settings>(*answer);
  roundTrip<Operation>(*answer);
  roundTrip<TrialResult>(*answer);
  roundTrip<CertificateStatus>(*answer);
  roundTrip<DNSUpstreamTestResult>(*answer);
  roundTrip<CDNBenchmarkProgressResult>(*answer);
  return 0;
}
