// The service installation status computed from files: the unit, the installed version folder
// and the program's resource bundle, every resource hashed. Printed beside `sha256sum` of the
// same files in the same run, and beside the service manager's cached answer.
//
//   service_status_bench [ROUNDS] [DAEMON_MIB] [CADDY_MIB]

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/sha256.h"
#include "serviceinstall/installlocation/location.h"
#include "serviceinstall/linuxadapter/adapter.h"
#include "serviceinstall/manager/manager.h"
#include "serviceinstall/resourcebundle/manifest.h"
#include "serviceinstall/systemdunit/unit.h"

namespace fs = std::filesystem;
namespace rb = nbr::resourcebundle;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* Version = "15.0.9";

// Sorts a copy and takes the middle sample, so one slow round does not move the figure: the
// default 9 rounds give index 4, the fifth smallest. The vector must not be empty.
double medianMillis(std::vector<Clock::duration> samples) {
  std::sort(samples.begin(), samples.end());
  return std::chrono::duration<double, std::milli>(samples[samples.size() / 2]).count();
}

// An ofstream does not create missing folders, so they are made first. The temporary stream closes
// at the end of its statement, which puts the data in the file before the caller goes on.
void writeFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// The same seed gives the same bytes on every run. Only whole 8-byte words are filled, so a
// remainder stays zero: 20 bytes get two random words and four zero bytes.
std::string noise(size_t bytes, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(bytes, '\0');
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    uint64_t v = gen();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// A bundle of the daemon's five files and their manifest; returns every path written.
std::vector<std::string> writeBundle(const fs::path& dir, size_t daemonBytes, size_t caddyBytes) {
  // Shifting by 10 turns KiB into bytes, so 256 << 10 is 262144. The last two sizes come from the
  // caller and make up nearly all of the hashing work at the defaults.
  const std::vector<std::pair<std::string, size_t>> files = {{"NBR_rules.ini", 256 << 10},
                                                             {"iframe_api", 64 << 10},
                                                             {"iframe_api.js", 256 << 10},
                                                             {"nimbarra.caddy", caddyBytes},
                                                             {"nimbarra.cli", daemonBytes}};
  rb::Manifest m;
  m.SchemaVersion = 1;
  m.Version = Version;
  m.OS = "linux";
  m.Arch = std::string(rb::buildArch());
  std::vector<std::string> paths;
  // Seeds restart at 1 on each call, so two bundles of equal sizes hold identical files and
  // hashes. The resource folder and the installed version rely on this to match.
  unsigned seed = 1;
  for (const auto& [name, size] : files) {
    std::string data = noise(size, seed++);
    writeFile(dir / name, data);
    m.Resources.push_back(rb::Resource{name, static_cast<int64_t>(data.size()), nbr::common::sha256Hex(data)});
    paths.push_back(dir / name);
  }
  // Written last, once every size and hash is known. Its path is not added to `paths`, so
  // sha256sum and the printed total cover only the five resources of each bundle.
  writeFile(dir / rb::ManifestFileName, rb::EncodeManifest(m));
  return paths;
}

// Wall time of `sha256sum` over the files, run as a process.
Clock::duration timeSha256sum(const std::vector<std::string>& files) {
  // execvp takes non-const pointers but does not write through them, hence the casts. They point
  // into `files`, which outlives the child's start, and the list has to end in a null pointer.
  std::vector<char*> argv{const_cast<char*>("sha256sum")};
  for (const auto& f : files) argv.push_back(const_cast<char*>(f.c_str()));
  argv.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // Redirected in the child only, so the sums do not mix with the benchmark's own output.
    freopen("/dev/null", "w", stdout);
    execvp("sha256sum", argv.data());
    // Reached only if execvp fails. _exit skips the parent's exit handlers and its copied stdio
    // buffers, and 127 makes the parent's status check fail.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Taken before the status is checked. The span covers fork, program start and hashing, so
  // process start counts towards the sha256sum figure.
  auto took = Clock::now() - t0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "sha256sum failed\n");
    std::exit(1);
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one round, so the medians have a sample: an argument that is not a number reads as 0
  // and becomes 1.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const size_t daemonMiB = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 32;
  const size_t caddyMiB = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 48;
  // mkdtemp replaces the six X characters in place, so the name must be a writable string.
  std::string tmpl = (fs::temp_directory_path() / "nbr-status-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;

  // The program's resources, and the same version installed under a unit.
  std::vector<std::string> hashed = writeBundle(root / "res", daemonMiB << 20, caddyMiB << 20);
  writeFile(root / "res/nbr-service-installer", "#!/bin/sh\n");
  // Starts with a slash, so it is appended to the root as text below. The path operator / would
  // drop the root before an absolute path and point at the real system folder.
  const std::string versionDir = "/var/lib/Nimbarra/app/versions/" + std::string(Version);
  for (const auto& f : writeBundle(root.string() + versionDir, daemonMiB << 20, caddyMiB << 20)) hashed.push_back(f);
  auto plan = nbr::installlocation::NewPlan("auto", "var-lib", "", "default_compatibility", "disabled", Version);
  writeFile(root / "units/nbr-1000.service", *nbr::systemdunit::Spec{1000, "/home/u"}.Render(*plan));

  // Apart from pkexecPath, the paths set here lie under the temporary root. The uid has to agree
  // with the 1000 in the unit's file name and in its Spec.
  nbr::linuxadapter::AdapterConfig c;
  c.version = Version;
  c.uid = 1000;
  c.resourceDir = root / "res";
  c.pkexecPath = "/usr/bin/pkexec";
  c.unitDirectory = root / "units";
  c.managedInstallerPath = root / "managed/nbr-service-installer";
  c.installRoot = root.string();
  c.facts = {root / "no-selinux", root / "no-selinux/enforce", root / "usr-local", root / "os-release"};
  nbr::linuxadapter::LinuxAdapter adapter(c);
  auto ctx = nbr::common::Context::background();
  // Confirms before timing that the prepared files are recognised as an installation. Another
  // state could mean the resources were not all hashed, and the comparison with sha256sum would
  // mean nothing.
  if (adapter.Status(ctx).State != "installed_offline") {
    std::fprintf(stderr, "unexpected status: %s\n", adapter.Status(ctx).Message.c_str());
    return 1;
  }

  // Alternating, so both see the same page cache and machine load.
  std::vector<Clock::duration> status, sums;
  // One pass more than asked for: the default 9 runs ten times and drops the first.
  for (int i = 0; i < rounds + 1; ++i) {
    auto t0 = Clock::now();
    auto s = adapter.Status(ctx);
    auto took = Clock::now() - t0;
    auto sum = timeSha256sum(hashed);
    if (i == 0) continue;  // warm-up
    status.push_back(took);
    sums.push_back(sum);
  }

  // The manager answers from its cache until an action ends.
  struct Wrapped : nbr::serviceinstall::Adapter {
    // Borrowed, not owned. The adapter is declared before the manager in main, so it is destroyed
    // after it and the reference stays valid.
    nbr::linuxadapter::LinuxAdapter& a;
    explicit Wrapped(nbr::linuxadapter::LinuxAdapter& l) : a(l) {}
    nbr::serviceinstall::Snapshot Status(const nbr::common::ContextPtr& x) override { return a.Status(x); }
    // The benchmark asks only for Status, so the actions are stubs that return default results.
    nbr::serviceinstall::ActionResult Install(const nbr::common::ContextPtr&) override { return {}; }
    nbr::serviceinstall::ActionResult Uninstall(const nbr::common::ContextPtr&) override { return {}; }
    nbr::serviceinstall::ActionResult Restart(const nbr::common::ContextPtr&) override { return {}; }
    nbr::serviceinstall::ActionResult OpenApprovalSettings(const nbr::common::ContextPtr&) override { return {}; }
  };
  nbr::serviceinstall::Manager manager(std::make_shared<Wrapped>(adapter));
  // Fills the cache before the clock starts, which keeps a full hashing pass out of the average
  // below.
  manager.Status(ctx);
  constexpr int cachedRounds = 20000;
  auto t0 = Clock::now();
  size_t sink = 0;
  for (int i = 0; i < cachedRounds; ++i) sink += manager.Status(ctx).Message.size();
  // A mean rather than a median, because reading the clock around each short call would distort
  // it. For example, 100 ms over 20000 calls is 5 us.
  double cachedMicros = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / cachedRounds;

  double total = 0;
  // Counts both bundles: at the defaults each holds 80.5625 MiB, so the report shows 161.1 MiB
  // over ten files.
  for (const auto& f : hashed) total += static_cast<double>(fs::file_size(f));
  const double a = medianMillis(status), b = medianMillis(sums);
  std::printf("service status from files (%zu files, %.1f MiB hashed, median of %d)\n", hashed.size(),
              total / (1 << 20), rounds);
  std::printf("  adapter Status      %9.2f ms\n", a);
  std::printf("  sha256sum           %9.2f ms\n", b);
  std::printf("  ratio               %9.2f x   (goal <= 1.3)\n", a / b);
  std::printf("  cached Status       %9.3f us  (goal < 50)\n", cachedMicros);
  if (sink == 0) return 1;  // keeps the loop from being optimised away
  fs::remove_all(root);
  return 0;
}
