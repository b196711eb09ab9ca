#pragma once

// What every process we start shares: argument and environment vectors in the C form, standard
// input from /dev/null, every signal back to its default and unblocked, and a process group of
// its own, so a terminal's signals to the program leave the child alone.

#include <spawn.h>

#include <string>
#include <vector>

namespace nbr::common {

// Pointers into `items`, ending with a null pointer; valid while `items` lives.
std::vector<char*> cArray(const std::vector<std::string>& items);

class SpawnSetup {
 public:
  SpawnSetup();
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace nbr::common
