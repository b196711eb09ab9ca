#pragma once

// JSON helpers for typed records. Records keep their keys in the order they are written
// (ordered_json); decoding follows the daemon's conventions: unknown keys are ignored, an absent
// or null key leaves the field as it is, a value of the wrong type or out of the field's range is
// an error (never truncated).

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"

namespace nbr::common {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects accepted from outside. Deeper documents are refused
// while parsing: writing one out again (to the page) recurses once per level.
inline constexpr size_t kMaxJsonDepth = 64;

// The value types the library asks every SAX handler for; handlers of Json derive from this.
struct JsonSaxTypes {
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;
};

// Parses the first JSON value within the first `limit` bytes of `data`; anything after that
// value is ignored. A value cut short by the limit, or nested deeper than kMaxJsonDepth, is an
// error.
Result<Json> decodeFirstValue(std::string_view data, size_t limit);

// Parses `data` as exactly one JSON value (white space around it allowed), nested at most
// kMaxJsonDepth deep.
Result<Json> decodeValue(std::string_view data);

// Encodes compactly, as the daemon and the page expect.
std::string encode(const Json& value);

namespace json_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

Error typeError(std::string_view key, std::string_view expected);

}  // namespace json_detail

// Reads one value into `out`. Records provide `Status fromJson(const Json&, Record&)` found by
// argument-dependent lookup.
template <typename T>
Status readValue(const Json& v, std::string_view key, T& out) {
  using namespace json_detail;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return fail(typeError(key, "string"));
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return fail(typeError(key, "boolean"));
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_unsigned()) {
      uint64_t n = v.get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return fail(typeError(key, "number in range"));
      out = static_cast<T>(n);
    } else if (v.is_number_integer()) {
      int64_t n = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (n < 0) return fail(typeError(key, "non-negative number"));
        if (static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return fail(typeError(key, "number in range"));
      } else {
        if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            n > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return fail(typeError(key, "number in range"));
      }
      out = static_cast<T>(n);
    } else {
      return fail(typeError(key, "integer"));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return fail(typeError(key, "number"));
    out = v.get<T>();
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (out) inner = *out;
    TRY(readValue(v, key, inner));
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return fail(typeError(key, "array"));
    T items;
    items.reserve(v.size());
    for (const Json& item : v) {
      typename T::value_type value{};
      if (!item.is_null()) TRY(readValue(item, key, value));
      items.push_back(std::move(value));
    }
    out = std::move(items);
  } else if constexpr (IsStringMap<T>::value) {
    if (!v.is_object()) return fail(typeError(key, "object"));
    T items;
    for (const auto& [name, item] : v.items()) {
      typename T::mapped_type value{};
      if (!item.is_null()) TRY(readValue(item, name, value));
      items.emplace(name, std::move(value));
    }
    out = std::move(items);
  } else if constexpr (std::is_same_v<T, Json>) {
    out = v;
  } else {
    if (v.is_null()) return {};
    if (!v.is_object()) return fail(typeError(key, "object"));
    TRY(fromJson(v, out));
  }
  return {};
}

// Reads `obj[key]` into `out`; an absent key or a null value leaves a plain field as it is
// (an optional field becomes empty on null).
template <typename T>
Status readField(const Json& obj, std::string_view key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_null() && !json_detail::IsOptional<T>::value) return {};
  return readValue(*it, key, out);
}

// Decodes a whole record from a top-level value; null leaves the record as it is.
template <typename T>
Status decodeRecord(const Json& v, T& out) {
  if (v.is_null()) return {};
  return readValue(v, "", out);
}

// A value or record as JSON: records provide `Json toJson(const Record&)`.
template <typename T>
Json toJsonValue(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T> || std::is_same_v<T, Json>) {
    return Json(value);
  } else if constexpr (json_detail::IsOptional<T>::value) {
    return value ? toJsonValue(*value) : Json(nullptr);
  } else if constexpr (json_detail::IsVector<T>::value) {
    Json list = Json::array();
    for (const auto& item : value) list.push_back(toJsonValue(item));
    return list;
  } else if constexpr (json_detail::IsStringMap<T>::value) {
    Json object = Json::object();
    for (const auto& [name, item] : value) object[name] = toJsonValue(item);
    return object;
  } else {
    return toJson(value);
  }
}

// Writers for the omission rules.
inline void putOmitEmpty(Json& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}
template <typename T>
void putOmitZero(Json& obj, const char* key, T value) {
  if (value != T{}) obj[key] = value;
}
template <typename T>
void putOptional(Json& obj, const char* key, const std::optional<T>& value) {
  if (value) obj[key] = toJsonValue(*value);
}

}  // namespace nbr::common
