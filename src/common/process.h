#pragma once

// Runs a child program from an argument vector (never a shell string) with an explicit
// environment, collecting standard output and standard error together up to a bound, and kills
// it (with its process group) when the context ends.

#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace nbr::common {

struct ProcessSpec {
  // argv[0] is an absolute path, or a bare name looked up in `searchPath`.
  std::vector<std::string> argv;
  // "NAME=value" entries; nothing else is passed on.
  std::vector<std::string> env;
  std::string searchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  // Combined output kept; the rest is read and dropped.
  size_t outputLimit = 64 * 1024;
};

struct ProcessResult {
  int exitStatus = -1;  // -1 when a signal ended the child
  int signal = 0;
  std::string output;
};

// The child's outcome, whatever its exit status; an error only when it could not run or the
// context ended first.
Result<ProcessResult> runProcess(const ContextPtr& ctx, const ProcessSpec& spec);

// As `runProcess`, but a non-zero exit is an error "exit status N" (or "signal: N"); the
// output is returned in both cases through `output` when given.
Status runChecked(const ContextPtr& ctx, const ProcessSpec& spec, std::string* output = nullptr);

// The minimal environment for system tools run as root.
std::vector<std::string> systemToolEnvironment();

// Which entries of a search path are looked in: every non-empty one, or only absolute ones (a
// relative entry depends on the current folder).
enum class SearchEntries { Any, AbsoluteOnly };
// The first `dir/name` along the colon-separated `searchPath` that is an executable regular file;
// empty when there is none.
std::string findInSearchPath(std::string_view name, std::string_view searchPath,
                             SearchEntries entries = SearchEntries::Any);

}  // namespace nbr::common
