#pragma once

// The proxy variables of the environment the program was started in, and the environment its
// child processes receive.
//
// The variables (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY in any letter case) and the proxy
// configuration are captured once, before anything can change them. The real process environment
// is rewritten only once, at start-up, before any thread exists: the entry calls `captureStartup()`
// and then `ApplyProcessEnvironment(use)`. Changing the environment of a running, threaded process
// is unsafe (setenv races every getenv), so every later `ApplyProcessEnvironment` only rewrites a
// guarded copy of the environment, which process starts take from `childEnvironment()`. The HTTP
// layer never reads the environment; it takes the start-up configuration explicitly.

#include <string>
#include <string_view>
#include <vector>

#include "proxyenv/proxy_config.h"

namespace nbr::proxyenv {

struct Variable {
  std::string name;  // as written in the environment
  std::string value;
  bool operator==(const Variable&) const = default;
};

// HTTP_PROXY, HTTPS_PROXY, ALL_PROXY or NO_PROXY, in any letter case.
bool isProxyVariable(std::string_view name);

// The proxy variables among "NAME=value" entries, in their order.
std::vector<Variable> proxyVariables(const std::vector<std::string>& entries);

// `entries` without any proxy variable, followed, when `use` is true, by the snapshot's variables
// with their original names and values.
std::vector<std::string> rewriteEnvironment(std::vector<std::string> entries, const std::vector<Variable>& snapshot,
                                            bool use);

// Takes the start-up snapshot and proxy configuration from the real environment; only the first
// call does anything. Call it from the entry before any thread starts.
void captureStartup();

// The snapshot and the configuration of `captureStartup` (which they call when it has not run).
const std::vector<Variable>& startupSnapshot();
const ProxyConfig& startupProxyConfig();

// Removes every proxy variable and, when `use` is true, restores those of the snapshot. The first
// call rewrites the real process environment and must come from the entry before any thread
// starts; later calls rewrite only the environment given to child processes.
void ApplyProcessEnvironment(bool use);

// The environment ("NAME=value") a child process started now should receive.
std::vector<std::string> childEnvironment();

}  // namespace nbr::proxyenv
