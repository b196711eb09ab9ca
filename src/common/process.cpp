/*
 * Spawns a child with both its output streams on one pipe, then polls that pipe in short turns, so
 * one thread notices output, the child's exit and the end of the context. A child that was started
 * is waited for before runProcess returns. runChecked reduces the same result to a Status for
 * callers that only need success or failure.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/spawn_setup.h"
#include "common/unique_fd.h"

namespace nbr::common {
std::string findInSearchPath(std::string_view name, std::string_view searchPath, SearchEntries entries) {
  size_t pos = 0;
  while (pos <= searchPath.size()) {
    size_t next = searchPath.find(':', pos);
    if (next == std::string_view::npos) next = searchPath.size();
    std::string_view dir = searchPath.substr(pos, next - pos);
    pos = next + 1;
    // An empty entry, as in "/a::/b", is skipped and does not stand for the current folder.
    if (dir.empty() || (entries == SearchEntries::AbsoluteOnly && !dir.starts_with('/'))) continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

std::vector<std::string> systemToolEnvironment() {
  return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C", "LC_ALL=C"};
}

Result<ProcessResult> runProcess(const ContextPtr& ctx, const ProcessSpec& spec) {
  if (spec.argv.empty()) return fail("run: empty argument vector");
  if (auto why = ctx->err()) return fail(*why);
  std::string path =
      spec.argv[0].find('/') != std::string::npos ? spec.argv[0] : findInSearchPath(spec.argv[0], spec.searchPath);
  if (path.empty()) return fail(Error::fromErrno(ENOENT, "exec: \"" + spec.argv[0] + "\""));

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copies that dup2 makes on 1 and 2 do
  // not inherit the flag and stay open.
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(Error::fromErrno(errno, "pipe"));
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(setup.actions(), writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(setup.actions(), writeEnd.get(), 2);

  auto argv = cArray(spec.argv);
  auto envp = cArray(spec.env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), setup.actions(), setup.attributes(), argv.data(), envp.data());
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return fail(Error::fromErrno(rc, "exec: \"" + spec.argv[0] + "\""));
  // The pipe reports end of file only when no write end is open, so ours has to go before the loop
  // reads.
  writeEnd.reset();

  ProcessResult result;
  int status = 0;
  bool exited = false;
  bool eof = false;
  char buf[8192];
  while (!eof) {
    if (ctx->done()) break;
    pollfd p{readEnd.get(), POLLIN, 0};
    // The 50 ms timeout bounds how long a silent child can delay the next look at the context and
    // at waitpid.
    int n = poll(&p, 1, 50);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      ssize_t got = read(readEnd.get(), buf, sizeof buf);
      if (got > 0) {
        // With a limit of 65536, 65000 bytes stored and 8192 read, 536 are kept. The inner min
        // stops the unsigned subtraction from wrapping. Once the limit is reached keep is 0, but
        // reading goes on so the child does not block on a full pipe.
        size_t keep =
            std::min(static_cast<size_t>(got), spec.outputLimit - std::min(spec.outputLimit, result.output.size()));
        result.output.append(buf, keep);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        eof = true;
      }
    }
    // A grandchild may keep the pipe open; the child's own exit ends the wait.
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    if (exited && n == 0) break;
  }
  if (!exited && ctx->done()) {
    // SpawnSetup makes the child the leader of its own group, so -pid also reaches its descendants
    // still in that group.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  if (!exited) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A normal exit collected in the loop counts even if the context has ended since; otherwise the
  // context's error wins.
  if (auto why = ctx->err(); why && !(WIFEXITED(status) && exited)) return fail(*why);
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

Status runChecked(const ContextPtr& ctx, const ProcessSpec& spec, std::string* output) {
  ProcessResult r = TRY(runProcess(ctx, spec));
  // Copied before the status is judged, so the text of a failed command reaches the caller too.
  if (output) *output = r.output;
  if (r.exitStatus == 0) return {};
  if (r.exitStatus > 0) return fail("exit status " + std::to_string(r.exitStatus));
  return fail("signal: " + std::to_string(r.signal));
}

}  // namespace nbr::common
