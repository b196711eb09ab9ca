/*
 * Prepares the arguments that posix_spawn takes. A SpawnSetup owns its action and attribute
 * objects, so it must outlive the spawn call.
 */
#include "common/spawn_setup.h"

#include <fcntl.h>
#include <signal.h>

namespace nbr::common {

std::vector<char*> cArray(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

SpawnSetup::SpawnSetup() {
  posix_spawn_file_actions_init(&actions_);
  posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_init(&attr_);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  // Group 0 asks for a new group numbered by the child's own pid.
  posix_spawnattr_setpgroup(&attr_, 0);
  // The mask, default signals and group set above take effect only through these flags.
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

SpawnSetup::~SpawnSetup() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attr_);
}

}  // namespace nbr::common
