#pragma once

// Small text helpers of the wire: times, hashes, path segments and query strings.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nbr::simdaemon {

// The current UTC time as RFC 3339 text with milliseconds ("2026-12-15T12:00:00.123Z").
std::string nowText();
// Milliseconds since the Unix epoch.
int64_t nowUnixMillis();
// Lower-case hexadecimal SHA-256 of `data`.
std::string sha256Hex(std::string_view data);
// Splits a path into its segments and percent-decodes each one, so that an escaped "/" stays
// inside its segment. Nullopt for a malformed escape.
std::optional<std::vector<std::string>> pathSegments(std::string_view path);
// The query's parameters, percent-decoded ("+" is a space); later duplicates win.
std::map<std::string, std::string> queryParameters(std::string_view query);
// A decimal unsigned number, nullopt when the text is not one.
std::optional<uint64_t> parseUnsigned(std::string_view text);

}  // namespace nbr::simdaemon
