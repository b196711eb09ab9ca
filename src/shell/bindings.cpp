#include "shell/bindings.h"

#include <exception>

namespace nbr::shell {

void Bindings::bindRaw(const std::string& name, Method method, int arity) {
  std::lock_guard lock(mu_);
  methods_[name] = Entry{std::move(method), arity};
}

void Bindings::unbind(const std::string& name) {
  std::lock_guard lock(mu_);
  methods_.erase(name);
}

bool Bindings::has(const std::string& name) const {
  std::lock_guard lock(mu_);
  return methods_.contains(name);
}

std::vector<BoundMethod> Bindings::list() const {
  std::lock_guard lock(mu_);
  std::vector<BoundMethod> out;
  out.reserve(methods_.size());
  for (const auto& [name, entry] : methods_) out.push_back({name, entry.arity});
  return out;
}

common::Result<Json> Bindings::call(const std::string& name, const CallInfo& info, const Json& args) const {
  Method method;
  {
    std::lock_guard lock(mu_);
    auto it = methods_.find(name);
    if (it == methods_.end()) return common::fail("unknown method: " + name);
    method = it->second.method;
  }
  // A bound method never throws by contract; a slip (a JSON type error, say) still must not
  // take the program down.
  try {
    return method(info, args);
  } catch (const std::exception& e) {
    return common::fail(std::string("method failed: ") + e.what());
  }
}

}  // namespace nbr::shell
