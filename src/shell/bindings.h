#pragma once

// The methods the page may call, by name. Each takes the call's JSON argument list and returns
// JSON or an error; typed adapters decode and check the arguments so a method body only sees
// well-formed values.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace nbr::shell {

using common::Json;

// What a method learns about its caller.
struct CallInfo {
  std::string windowName;  // name of the window whose page called
  common::ContextPtr ctx;  // cancelled when the page cancels the call or the program quits
};

using Method = std::function<common::Result<Json>(const CallInfo&, const Json& args)>;

namespace bindings_detail {

template <typename R>
Json encodeResult(R&& value) {
  using V = std::decay_t<R>;
  if constexpr (std::is_same_v<V, Json>) {
    return std::forward<R>(value);
  } else if constexpr (std::is_same_v<V, bool> || std::is_arithmetic_v<V> || std::is_same_v<V, std::string>) {
    return Json(std::forward<R>(value));
  } else {
    return toJson(value);  // records provide toJson, found by argument-dependent lookup
  }
}

template <typename R, typename... A, size_t... I>
common::Result<Json> invoke(const std::function<R(const CallInfo&, A...)>& fn, const CallInfo& call, const Json& args,
                            std::index_sequence<I...>) {
  if (args.size() != sizeof...(A))
    return common::fail("expected " + std::to_string(sizeof...(A)) + " arguments, got " + std::to_string(args.size()));
  std::tuple<std::decay_t<A>...> decoded{};
  std::optional<common::Error> bad;
  (
      [&] {
        if (bad) return;
        auto status = common::readValue(args.at(I), "argument " + std::to_string(I + 1), std::get<I>(decoded));
        if (!status) bad = status.error();
      }(),
      ...);
  if (bad) return common::fail(*bad);
  if constexpr (std::is_void_v<R>) {
    fn(call, std::move(std::get<I>(decoded))...);
    return Json(nullptr);
  } else if constexpr (requires {
                         typename R::value_type;
                         typename R::error_type;
                       }) {
    auto result = fn(call, std::move(std::get<I>(decoded))...);
    if (!result) return common::fail(result.error());
    if constexpr (std::is_void_v<typename R::value_type>) {
      return Json(nullptr);
    } else {
      return encodeResult(std::move(*result));
    }
  } else {
    return encodeResult(fn(call, std::move(std::get<I>(decoded))...));
  }
}

}  // namespace bindings_detail

// A bound name and how many arguments it takes (-1: the method checks its arguments itself).
struct BoundMethod {
  std::string name;
  int arity = -1;
  bool operator==(const BoundMethod&) const = default;
};

class Bindings {
 public:
  // Binds a raw method.
  void bindRaw(const std::string& name, Method method, int arity = -1);

  // Binds a typed method `R fn(const CallInfo&, A...)`. R may be void, a JSON-encodable value
  // or a Result of one; a Result's error rejects the call.
  template <typename R, typename... A>
  void bind(const std::string& name, std::function<R(const CallInfo&, A...)> fn) {
    bindRaw(
        name,
        [fn = std::move(fn)](const CallInfo& call, const Json& args) -> common::Result<Json> {
          return bindings_detail::invoke(fn, call, args, std::index_sequence_for<A...>{});
        },
        static_cast<int>(sizeof...(A)));
  }
  // Same, for a callable whose signature is deduced (a lambda).
  template <typename F>
  void bind(const std::string& name, F fn) {
    bind(name, std::function(std::move(fn)));
  }

  void unbind(const std::string& name);
  bool has(const std::string& name) const;
  // Every bound method, by name.
  std::vector<BoundMethod> list() const;

  // Runs the method; an unknown name is an error.
  common::Result<Json> call(const std::string& name, const CallInfo& info, const Json& args) const;

 private:
  mutable std::mutex mu_;
  struct Entry {
    Method method;
    int arity = -1;
  };
  std::map<std::string, Entry, std::less<>> methods_;
};

}  // namespace nbr::shell
