#pragma once

// Writes a record (or any value toJsonValue takes) straight to JSON text, the same text as
// dumping toJsonValue's document in the page's form (ASCII only, invalid UTF-8 replaced), without
// building that document first. Busy streams send thousands of entries a second to the page;
// the document was a copy of every string on the way to the text.

#include <string>
#include <type_traits>

#include "common/json.h"
#include "common/record.h"

namespace nbr::common {

class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string& out)
      : out_(out),
        serializer_(nlohmann::detail::output_adapter<char, std::string>(out), ' ', Json::error_handler_t::replace) {}

  template <typename T>
  void value(const T& v) {
    using namespace json_detail;
    if constexpr (std::is_same_v<T, std::string>) {
      // One string value kept for its buffer: the serializer escapes it as it would in a document.
      scratch_.template get_ref<std::string&>().assign(v);
      dump(scratch_);
    } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, Json>) {
      dump(Json(v));
    } else if constexpr (IsOptional<T>::value) {
      if (v) {
        value(*v);
      } else {
        out_ += "null";
      }
    } else if constexpr (IsVector<T>::value) {
      out_ += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out_ += ',';
        first = false;
        value(item);
      }
      out_ += ']';
    } else if constexpr (IsStringMap<T>::value) {
      out_ += '{';
      bool first = true;
      for (const auto& [name, item] : v) {
        if (!first) out_ += ',';
        first = false;
        value(name);
        out_ += ':';
        value(item);
      }
      out_ += '}';
    } else if constexpr (requires { T::jsonFields(); }) {
      record(v);
    } else {
      dump(toJson(v));
    }
  }

 private:
  template <typename R>
  void record(const R& r) {
    out_ += '{';
    bool first = true;
    visitFields<R>([&](const auto&... f) {
      (([&] {
         const auto& member = r.*(f.member);
         if (f.omit == Omit::Empty && isEmptyValue(member)) return;
         if (!first) out_ += ',';
         first = false;
         scratch_.template get_ref<std::string&>().assign(f.key);
         dump(scratch_);
         out_ += ':';
         value(member);
       }()),
       ...);
    });
    out_ += '}';
  }

  void dump(const Json& v) { serializer_.dump(v, false, true, 0); }

  std::string& out_;
  nlohmann::detail::serializer<Json> serializer_;
  Json scratch_ = Json(std::string());
};

// The text of `value` as the page receives it.
template <typename T>
std::string toJsonText(const T& value) {
  std::string out;
  JsonTextWriter(out).value(value);
  return out;
}

}  // namespace nbr::common
