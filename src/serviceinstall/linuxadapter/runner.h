#pragma once

// Running the installer through pkexec: the command runner the adapter calls and the default one
// that starts a process with a cleaned environment.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace nbr::linuxadapter {

// Runs `program` with `args`, bound to `ctx`; a non-zero exit is an error carrying the output.
using CommandRunner = std::function<common::Status(const common::ContextPtr& ctx, const std::string& program,
                                                   const std::vector<std::string>& args)>;

inline constexpr std::string_view SafePath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr size_t MaxOutputCodePoints = 600;

// The exit status of a program that ran and failed, carried by the runner's error.
struct ExitCode {
  int value = 0;
};
// The error a runner returns for a non-zero exit: "exit status N", then ": " and the trimmed
// output when there is any.
common::Error ExitError(int code, std::string_view output);

// `env` ("NAME=value" entries, in order) without the loader and AppImage variables that would
// steer a root process, with PATH replaced by a fixed system path.
std::vector<std::string> SanitisedEnvironment(const std::vector<std::string>& env);

// The output without surrounding white space, cut to 600 code points with "…" appended.
std::string TrimOutput(std::string_view output);

// The process's own environment, in order.
std::vector<std::string> ProcessEnvironment();

// The default runner: `env` is the environment to sanitise (normally ProcessEnvironment()).
CommandRunner DefaultRunner(std::vector<std::string> env);

}  // namespace nbr::linuxadapter
