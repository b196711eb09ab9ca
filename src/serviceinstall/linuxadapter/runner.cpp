/*
 * Runs a program with a cleaned environment and turns its outcome into a status. DefaultRunner
 * sanitises the environment once, when the runner is made, and each run reuses that copy. A
 * non-zero exit yields an error with an ExitCode payload, death by a signal one with text only,
 * and TrimOutput shortens the output for both.
 */
#include "serviceinstall/linuxadapter/runner.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "common/process.h"

extern char** environ;

namespace nbr::linuxadapter {
namespace {

constexpr std::array<std::string_view, 12> droppedNames = {
    "APPDIR",          "APPIMAGE",        "OWD",        "LD_AUDIT",       "LD_DEBUG",
    "LD_DEBUG_OUTPUT", "LD_LIBRARY_PATH", "LD_PRELOAD", "LD_ORIGIN_PATH", "LD_ASSUME_KERNEL",
    "GCONV_PATH",      "LOCPATH",
};

constexpr std::string_view whiteSpace = " \t\n\r\v\f";

}  // namespace

std::vector<std::string> SanitisedEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& entry : env) {
    // An entry without "=" is taken whole as the name. The match is exact, so a longer name that
    // merely starts with a listed one stays.
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (std::find(droppedNames.begin(), droppedNames.end(), name) != droppedNames.end()) continue;
    // SafePath already includes "PATH=", so it replaces the whole entry; an environment without
    // PATH gets none.
    out.push_back(name == "PATH" ? std::string(SafePath) : entry);
  }
  return out;
}

std::string TrimOutput(std::string_view output) {
  size_t first = output.find_first_not_of(whiteSpace);
  if (first == std::string_view::npos) return {};
  output = output.substr(first, output.find_last_not_of(whiteSpace) - first + 1);
  size_t points = 0;
  for (size_t i = 0; i < output.size(); ++i) {
    // A code point starts at every byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(output[i]) & 0xC0) == 0x80) continue;
    // Reached at the start of code point 601, so exactly 600 come back uncut, and the cut falls
    // before a lead byte instead of inside a character.
    if (points == MaxOutputCodePoints) return std::string(output.substr(0, i)) + "…";
    ++points;
  }
  return std::string(output);
}

common::Error ExitError(int code, std::string_view output) {
  std::string text = "exit status " + std::to_string(code);
  std::string detail = TrimOutput(output);
  if (!detail.empty()) text += ": " + detail;
  return common::Error::withPayload(std::move(text), ExitCode{code});
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> env;
  // `environ` itself can be null, for instance after clearenv().
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

CommandRunner DefaultRunner(std::vector<std::string> env) {
  return [env = SanitisedEnvironment(env)](const common::ContextPtr& ctx, const std::string& program,
                                           const std::vector<std::string>& args) -> common::Status {
    common::ProcessSpec spec;
    spec.argv.reserve(args.size() + 1);
    spec.argv.push_back(program);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = env;
    common::ProcessResult r = TRY(common::runProcess(ctx, spec));
    if (r.exitStatus == 0) return {};
    // No ExitCode here, so a signal number cannot be mistaken for one of the installer's exit
    // codes.
    if (r.exitStatus < 0) {
      std::string detail = TrimOutput(r.output);
      // No ": " in the run error itself: the failure detail is whatever follows the first one.
      std::string text = "killed by signal " + std::to_string(r.signal);
      return common::fail(detail.empty() ? text : text + ": " + detail);
    }
    return common::fail(ExitError(r.exitStatus, r.output));
  };
}

}  // namespace nbr::linuxadapter
