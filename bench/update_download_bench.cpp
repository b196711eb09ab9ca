// Update package download figures against a local HTTPS server (nginx when its path is given,
// else the update tests' Python server): four ranges beside one curl stream of the same file (on
// plain loopback and with every connection's rate capped), and the SHA-256 check beside
// sha256sum.

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "appupdate/download.h"
#include "appupdate/helper.h"
#include "appupdate/official_url.h"
#include "background_process.h"
#include "common/process.h"
#include "test_pki.h"

namespace {

namespace fs = std::filesystem;
using namespace nbr;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Sorts its own copy and takes the upper middle value, which for the seven pairs below is index 3.
// An empty list is not allowed.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The argument is in MiB: the default 64 becomes 67108864 bytes.
  const int64_t size = (argc > 1 ? std::atoll(argv[1]) : 64) * 1024 * 1024;
  const int64_t cap = 8 * 1024 * 1024;  // bytes per second and connection in the capped runs
  char tmpl[] = "/tmp/nbr-update-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  // The certificate is made for the real update host name, so the TLS name check can pass although
  // connections go to loopback addresses. An empty string from makeTestPKI means success.
  const std::string host(appupdate::updateHost());
  if (std::string err = testing::makeTestPKI(dir, host); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  fs::create_directories(dir / "www");
  {
    // A fixed seed repeats the same package in every run. The surrounding braces close the stream,
    // so the file is complete before hashFile reads it.
    std::mt19937_64 gen(1);
    std::ofstream out(dir / "www/Nimbarra.AppImage", std::ios::binary);
    // 2^17 words of 8 bytes make 1 MiB per block, so the default package takes 64 writes.
    std::vector<uint64_t> block(1 << 17);
    for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size() * 8)) {
      for (auto& v : block) v = gen();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(std::min<int64_t>(size - done, static_cast<int64_t>(block.size() * 8))));
    }
  }
  const std::string package = (dir / "www/Nimbarra.AppImage").string();
  // Serves as the expected sum of each download. A failure here is caught together with the server
  // start below.
  auto sum = appupdate::hashFile(package);
  // nginx, when given, keeps the server from being what limits the transfer; the update tests'
  // Python server is the fallback.
  const char* nginx = argc > 2 ? argv[2] : nullptr;
  // The lookup given to the download returns these same three addresses, so the two lists must be
  // changed together.
  const std::string addresses = "127.0.0.2,127.0.0.3,127.0.0.4";
  // Both scripts take the certificate, key, folder and addresses in the same order. They differ in
  // the argument before those: the nginx path or the word "packages".
  std::vector<std::string> serverArgs =
      nginx ? std::vector<std::string>{"/usr/bin/python3", NBR_NGINX_SERVER_SCRIPT, nginx,
                                       dir / "server.pem", dir / "server.key",      dir / "www",
                                       addresses}
            : std::vector<std::string>{"/usr/bin/python3", NBR_UPDATE_SERVER_SCRIPT, "packages",
                                       dir / "server.pem", dir / "server.key",       dir / "www",
                                       addresses};
  testing::BackgroundProcess server;
  if (!sum || !server.start(serverArgs)) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  // The behaviour is one segment of the path, "plain" or "rate=8388608" here. The port is read on
  // each call, so this may be used only after the server has started.
  auto url = [&](const std::string& behaviour) {
    return fmt::format("https://{}:{}/Quillpost/V15/{}/Nimbarra.AppImage", host, server.port(), behaviour);
  };
  proxyenv::HTTPClient client;
  // The server's certificate comes from the test authority made above, so the client has to be
  // pointed at it.
  client.caFile = dir / "ca.pem";
  client.proxyConfig = proxyenv::ProxyConfig{};
  appupdate::DownloadTuning tuning;
  // Answers every name with the loopback addresses, so the update host's name leads to the local
  // server.
  tuning.lookup = [](const std::string&) { return std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}; };

  double transfer = 0;  // until the last byte arrived, without the check and the flush
  auto ranges = [&](const std::string& behaviour) {
    fs::path out = dir / "ours";
    // Removed before the clock starts, so each run begins without the previous run's output.
    fs::remove_all(out);
    auto t = Clock::now();
    auto saved = appupdate::Download(
        common::Context::background(), client, {url(behaviour), *sum, size}, out, appupdate::MaxPackageSize,
        [&](const appupdate::DownloadProgress& p) {
          // Stores the elapsed time when the count reaches the full size. `transfer` is shared by
          // all runs, so it must be read before the next one overwrites it.
          if (p.downloadedBytes == size) transfer = seconds(t);
        },
        tuning);
    double s = seconds(t);
    if (!saved) std::fprintf(stderr, "download: %s\n", saved.error().text().c_str());
    return s;
  };
  auto curl = [&](const std::string& behaviour) {
    auto t = Clock::now();
    // --resolve sends the host name to one loopback address while curl still checks the
    // certificate against that name. --cacert makes it accept the test authority.
    common::ProcessSpec spec{{"curl", "-sS", "--fail", "-o", dir / "curl.out", "--cacert", dir / "ca.pem", "--resolve",
                              fmt::format("{}:{}:127.0.0.2", host, server.port()), url(behaviour)},
                             common::systemToolEnvironment()};
    auto r = common::runChecked(common::Context::background(), spec);
    double s = seconds(t);
    if (!r) std::fprintf(stderr, "curl: %s\n", r.error().text().c_str());
    return s;
  };
  // What the download does after the last byte, done with the usual tools: check the sum, then
  // flush the file to disk.
  auto checkAndFlush = [&] {
    // Works on the file the last curl run left, so curl has to run first.
    auto t = Clock::now();
    auto checked = common::runChecked(common::Context::background(),
                                      {{"sha256sum", dir / "curl.out"}, common::systemToolEnvironment()});
    auto flushed = common::runChecked(common::Context::background(),
                                      {{"sync", dir / "curl.out"}, common::systemToolEnvironment()});
    double s = seconds(t);
    if (!checked || !flushed) std::fprintf(stderr, "sha256sum or sync failed\n");
    return s;
  };
  const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
  // Takes seconds, not rates. The ratio is curl's time over ours, so above 1 means ours is faster:
  // 64 MiB in 0.2 s against 0.5 s prints 320.0 and 128.0 MiB/s and 2.50x.
  auto report = [&](const char* what, double ours, double theirs) {
    std::printf("%-48s ours %7.1f MiB/s (%.2f s)   curl %7.1f MiB/s (%.2f s)   ratio %.2fx\n", what, mib / ours, ours,
                mib / theirs, theirs, theirs / ours);
  };
  std::printf("package %.0f MiB, 4 ranges over 3 loopback addresses, TLS, served by %s\n", mib,
              nginx ? "nginx" : "the update tests' Python server");
  // Loopback runs take a fraction of a second: the medians of several pairs, taken in turn.
  constexpr int kPairs = 7;
  std::vector<double> whole, bytesOnly, single, singleChecked;
  // Each pass runs both sides, so a change in machine load falls on both. The order inside
  // matters: `transfer` is read right after its download, and the check follows the curl run whose
  // file it reads.
  for (int i = 0; i < kPairs; ++i) {
    whole.push_back(ranges("plain"));
    bytesOnly.push_back(transfer);
    single.push_back(curl("plain"));
    singleChecked.push_back(single.back() + checkAndFlush());
  }
  std::printf("loopback: medians of %d runs each, taken in turn\n", kPairs);
  report("loopback, transfer only", median(bytesOnly), median(single));
  report("saved, checked, flushed (curl: +sha256sum +sync)", median(whole), median(singleChecked));
  const std::string capped = fmt::format("rate={}", cap);
  // One run of each is enough, since the cap sets the time: curl's single connection needs about 8
  // s for 64 MiB at 8 MiB/s. The two calls are arguments, so either may run first; they write
  // different files.
  report(fmt::format("each connection capped at {} MiB/s", cap / (1024 * 1024)).c_str(), ranges(capped), curl(capped));

  auto t = Clock::now();
  auto ours = appupdate::hashFile(package);
  double hashOurs = seconds(t);
  t = Clock::now();
  auto theirs =
      common::runChecked(common::Context::background(), {{"sha256sum", package}, common::systemToolEnvironment()});
  // Includes starting the sha256sum process, while hashFile runs inside this one.
  double hashTheirs = seconds(t);
  if (!ours || !theirs) return 1;
  // This ratio is ours over theirs, the reverse of `report`: below 1 means ours is faster.
  std::printf("%-48s ours %7.1f MiB/s (%.3f s)   sha256sum %7.1f MiB/s (%.3f s)   time ratio %.2fx\n",
              "SHA-256 of the package", mib / hashOurs, hashOurs, mib / hashTheirs, hashTheirs, hashOurs / hashTheirs);
  server.stop();
  fs::remove_all(dir);
  return 0;
}
