/*
 * Splits a clock value into UTC calendar fields and nanoseconds, which two formatters print in
 * fixed-width layouts.
 */
#include "common/utc_time.h"

#include <fmt/format.h>

#include <ctime>

namespace nbr::common {
namespace {

struct Parts {
  std::tm tm{};
  long nanos = 0;
};

Parts split(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so times before 1970 can leave a negative remainder. For -1.5
  // s, secs is -1 and frac -500000000; the correction gives -2 and 500000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  Parts p;
  gmtime_r(&secs, &p.tm);
  p.nanos = frac;
  return p;
}

}  // namespace

std::string rfc3339UTC(std::chrono::system_clock::time_point t) {
  Parts p = split(t);
  // tm_year counts from 1900 and tm_mon from 0.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday,
                     p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.nanos);
}

std::string compactUTC(std::chrono::system_clock::time_point t) {
  Parts p = split(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday,
                     p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.nanos);
}

}  // namespace nbr::common
