#pragma once

// Declarative JSON for plain records. A record lists its fields once, in key order:
//
//   struct TransportView {
//     std::string kind; bool available = false; std::string errorCode;
//     static constexpr auto jsonFields() {
//       return fieldList(jsonField("kind", &TransportView::kind), jsonField("available", &TransportView::available),
//                        jsonField("errorCode", &TransportView::errorCode, Omit::Empty));
//     }
//   };
//   NBR_JSON_RECORD(TransportView)
//
// and gets toJson / fromJson with the usual rules: keys written in that order; Omit::Empty
// leaves out an empty string, list or map, a zero number, false, or an absent optional; an
// absent optional without Omit::Empty is written as null (a list never filled).

#include <tuple>

#include "common/json.h"

namespace nbr::common {

enum class Omit { Never, Empty };

template <typename R, typename T>
struct FieldDef {
  const char* key;
  T R::*member;
  Omit omit;
};

template <typename R, typename T>
constexpr FieldDef<R, T> jsonField(const char* key, T R::*member, Omit omit = Omit::Never) {
  return {key, member, omit};
}

// The field list a record returns from jsonFields(): a callable that hands every field to a
// visitor. Cheaper for the compiler than a std::tuple, whose constructors are checked again
// for every record in every file that includes the record's header.
template <typename... F>
constexpr auto fieldList(F... fields) {
  return [=](auto&& visit) { return visit(fields...); };
}

// Calls `visit` with all fields of R, whether jsonFields() gives a fieldList or a std::tuple.
template <typename R, typename V>
void visitFields(V&& visit) {
  if constexpr (requires { std::tuple_size<decltype(R::jsonFields())>::value; }) {
    std::apply(visit, R::jsonFields());
  } else {
    R::jsonFields()(visit);
  }
}

template <typename T>
bool isEmptyValue(const T& v) {
  if constexpr (json_detail::IsOptional<T>::value) {
    // An absent record; a list or map that is absent or has no items.
    if constexpr (json_detail::IsVector<typename T::value_type>::value ||
                  json_detail::IsStringMap<typename T::value_type>::value) {
      return !v.has_value() || v->empty();
    } else {
      return !v.has_value();
    }
  } else if constexpr (std::is_same_v<T, Json>) {
    return v.is_null() || v.empty();
  } else if constexpr (std::is_same_v<T, std::string> || json_detail::IsVector<T>::value ||
                       json_detail::IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return false;
  }
}

template <typename R>
Json recordToJson(const R& record) {
  Json j = Json::object();
  visitFields<R>([&](const auto&... f) {
    (([&] {
       const auto& value = record.*(f.member);
       if (f.omit == Omit::Empty && isEmptyValue(value)) return;
       j[f.key] = toJsonValue(value);
     }()),
     ...);
  });
  return j;
}

template <typename R>
Status recordFromJson(const Json& j, R& record) {
  Status status;
  visitFields<R>(
      [&](const auto&... f) { ((status ? (void)(status = readField(j, f.key, record.*(f.member))) : void()), ...); });
  return status;
}

}  // namespace nbr::common

// Declares the record's JSON functions where argument-dependent lookup finds them, defined inline.
// Fine for a record local to one source file.
#define NBR_JSON_RECORD(R)                                                                                  \
  [[maybe_unused]] inline ::nbr::common::Json toJson(const R& v) { return ::nbr::common::recordToJson(v); } \
  [[maybe_unused]] inline ::nbr::common::Status fromJson(const ::nbr::common::Json& j, R& v) {              \
    return ::nbr::common::recordFromJson(j, v);                                                             \
  }

// For records in a header: the header declares, one source file defines. Keeps the codecs
// from being instantiated again in every file that includes the header.
#define NBR_JSON_RECORD_DECLARE(R)        \
  ::nbr::common::Json toJson(const R& v); \
  ::nbr::common::Status fromJson(const ::nbr::common::Json& j, R& v);

#define NBR_JSON_RECORD_DEFINE(R)                                                   \
  ::nbr::common::Json toJson(const R& v) { return ::nbr::common::recordToJson(v); } \
  ::nbr::common::Status fromJson(const ::nbr::common::Json& j, R& v) { return ::nbr::common::recordFromJson(j, v); }
