/*
 * Remembers the proxy variables the process started with and switches them on or off for itself
 * and its children. captureStartup takes the snapshot once, and the public accessors and
 * ApplyProcessEnvironment call it first, so their order does not matter. The first
 * ApplyProcessEnvironment call changes the real environment; later ones rewrite only the stored
 * child list, which childEnvironment hands out as a copy.
 */
#include "proxyenv/environment.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace nbr::proxyenv {
namespace {

// Converts ASCII letters only, so the result does not depend on the locale.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> realEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return entries;
}

// snapshot and config are written only inside the call_once and not changed afterwards, which is
// why they can be read without the mutex and returned by reference.
struct State {
  std::once_flag captured;
  std::vector<Variable> snapshot;
  ProxyConfig config;

  std::mutex mu;
  bool startupApplied = false;     // guarded by mu
  std::vector<std::string> child;  // guarded by mu; the environment process starts receive
};

State& state() {
  static State s;
  return s;
}

}  // namespace

bool isProxyVariable(std::string_view name) {
  std::string u = upper(name);
  return u == "HTTP_PROXY" || u == "HTTPS_PROXY" || u == "ALL_PROXY" || u == "NO_PROXY";
}

std::vector<Variable> proxyVariables(const std::vector<std::string>& entries) {
  std::vector<Variable> out;
  for (const std::string& entry : entries) {
    // Splits at the first equals sign, so a value may contain more of them; an entry without one
    // is skipped.
    size_t eq = entry.find('=');
    if (eq == std::string::npos || !isProxyVariable(entry.substr(0, eq))) continue;
    out.push_back({entry.substr(0, eq), entry.substr(eq + 1)});
  }
  return out;
}

std::vector<std::string> rewriteEnvironment(std::vector<std::string> entries, const std::vector<Variable>& snapshot,
                                            bool use) {
  // Every spelling is removed before the snapshot is added back, so repeated calls do not pile up
  // duplicates. With "http_proxy=a" in the snapshot, use leaves exactly that entry and no other
  // proxy variable.
  std::erase_if(entries, [](const std::string& e) { return isProxyVariable(nameOf(e)); });
  if (use) {
    for (const Variable& v : snapshot) entries.push_back(v.name + "=" + v.value);
  }
  return entries;
}

void captureStartup() {
  State& s = state();
  std::call_once(s.captured, [&s] {
    std::vector<std::string> entries = realEnvironment();
    s.snapshot = proxyVariables(entries);
    s.config = ProxyConfig::fromEnvironment(entries);
    std::lock_guard lock(s.mu);
    s.child = std::move(entries);
  });
}

const std::vector<Variable>& startupSnapshot() {
  captureStartup();
  return state().snapshot;
}

const ProxyConfig& startupProxyConfig() {
  captureStartup();
  return state().config;
}

void ApplyProcessEnvironment(bool use) {
  captureStartup();
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.startupApplied) {
    s.startupApplied = true;
    std::vector<std::string> current = realEnvironment();
    // proxyVariables returns copies, so the names remain valid while unsetenv changes the
    // environment.
    for (const Variable& v : proxyVariables(current)) unsetenv(v.name.c_str());
    if (use) {
      // Names keep their original case, so http_proxy and HTTP_PROXY are restored as separate
      // variables.
      for (const Variable& v : s.snapshot) setenv(v.name.c_str(), v.value.c_str(), 1);
    }
    s.child = realEnvironment();
    return;
  }
  // Starts from the previous child list, so its other variables stay as they were after the first
  // call.
  s.child = rewriteEnvironment(std::move(s.child), s.snapshot, use);
}

std::vector<std::string> childEnvironment() {
  captureStartup();
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.child;
}

}  // namespace nbr::proxyenv
