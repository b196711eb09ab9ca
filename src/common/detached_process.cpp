/*
 * Spawns a program and hands its pid to a detached thread that waits for its exit, so the caller
 * gets only the result of the spawn.
 */
#include "common/detached_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "common/spawn_setup.h"

namespace nbr::common {

Status startDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (argv.empty()) return fail("run: empty argument vector");
  SpawnSetup setup;
  auto args = cArray(argv);
  auto envp = cArray(env);
  pid_t pid = -1;
  // The error number is the return value, not errno, hence rc in the message.
  int rc = posix_spawnp(&pid, argv[0].c_str(), setup.actions(), setup.attributes(), args.data(), envp.data());
  if (rc != 0) return fail(Error::fromErrno(rc, "exec: \"" + argv[0] + "\""));
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace nbr::common
