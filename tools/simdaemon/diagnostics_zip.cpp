/*
 * Builds a whole zip archive in memory. One loop writes each file's local header and content to
 * the output and its directory entry to a second string, which is appended after the last file,
 * followed by the end record.
 */
#include "diagnostics_zip.h"

#include <boost/crc.hpp>
#include <cstdint>

namespace nbr::simdaemon {

namespace {

// Zip numbers are little-endian: 0x1234 is written as 34 12.
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xffff));
  put16(out, static_cast<uint16_t>(v >> 16));
}

}  // namespace

std::string storedZip(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  std::string central;
  // 2026-12-15 12:00, DOS format.
  const uint16_t dosTime = static_cast<uint16_t>(12 << 11);
  // Years count from 1980 in the top seven bits, then month and day: 46 * 512 + 12 * 32 + 15 =
  // 23951.
  const uint16_t dosDate = static_cast<uint16_t>(((2026 - 1980) << 9) | (12 << 5) | 15);
  for (const auto& [name, content] : files) {
    boost::crc_32_type crc;
    crc.process_bytes(content.data(), content.size());
    // Taken before the local header is written, as the directory entry must point at its start.
    uint32_t offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 10);      // version needed
    put16(out, 0x0800);  // UTF-8 names
    put16(out, 0);       // stored
    put16(out, dosTime);
    put16(out, dosDate);
    put32(out, crc.checksum());
    put32(out, static_cast<uint32_t>(content.size()));
    put32(out, static_cast<uint32_t>(content.size()));
    put16(out, static_cast<uint16_t>(name.size()));
    put16(out, 0);
    out += name;
    out += content;

    put32(central, 0x02014b50);
    put16(central, 0x031e);  // made by: Unix
    put16(central, 10);
    put16(central, 0x0800);
    put16(central, 0);
    put16(central, dosTime);
    put16(central, dosDate);
    put32(central, crc.checksum());
    put32(central, static_cast<uint32_t>(content.size()));
    put32(central, static_cast<uint32_t>(content.size()));
    put16(central, static_cast<uint16_t>(name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The Unix mode sits in the upper 16 bits: a regular file, rw-r--r--.
    put32(central, 0100644u << 16);
    put32(central, offset);
    central += name;
  }
  // Must be read before the directory is appended.
  uint32_t centralOffset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint16_t>(files.size()));
  put16(out, static_cast<uint16_t>(files.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, centralOffset);
  put16(out, 0);
  return out;
}

}  // namespace nbr::simdaemon
