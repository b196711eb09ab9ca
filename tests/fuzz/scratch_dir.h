/*
 * Gives a fuzz target a uniquely named folder that lasts as long as its ScratchDir object, and
 * free functions that write, test and read files by full path.
 */
#pragma once

// A folder of the fuzz process's own for the readers that take a path, removed at exit.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nbr-fuzz-XXXXXX";
    // mkdtemp fills in the X's in place, so afterwards pattern holds the real folder name.
    if (!mkdtemp(pattern.data())) __builtin_trap();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void writeWhole(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Flushing brings out write errors here instead of losing them in the destructor.
  if (!out.flush()) __builtin_trap();
}

inline bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A file that cannot be opened reads as an empty string.
inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
