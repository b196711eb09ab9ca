#pragma once

// Fetches an update package into the user's download folder. Packages of 4 MiB or more come as
// four byte ranges on their own connections, rotating over the server's addresses and cutting a
// range that stalls or crawls; smaller ones, and servers without ranges, come as one stream that
// restarts on failure. Nothing gets the final name before size and SHA-256 match.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/record.h"
#include "proxyenv/http_client.h"

namespace nbr::appupdate {

inline constexpr int64_t MaxPackageSize = 536'870'912;
inline constexpr int64_t RangeDownloadThreshold = 4'194'304;

struct Release {
  std::string URL;
  std::string SHA256;  // 64 hexadecimal digits, any case
  int64_t Size = 0;
};

struct DownloadProgress {
  int64_t downloadedBytes = 0;
  int64_t totalBytes = 0;
  int64_t bytesPerSecond = 0;
  double percent = 0;

  static constexpr auto jsonFields() {
    return common::fieldList(common::jsonField("downloadedBytes", &DownloadProgress::downloadedBytes),
                             common::jsonField("totalBytes", &DownloadProgress::totalBytes),
                             common::jsonField("bytesPerSecond", &DownloadProgress::bytesPerSecond),
                             common::jsonField("percent", &DownloadProgress::percent));
  }
};
NBR_JSON_RECORD(DownloadProgress)

using ProgressFn = std::function<void(const DownloadProgress&)>;

// Timings and the resolver; the defaults are the real ones, tests shrink them.
struct DownloadTuning {
  std::chrono::milliseconds checkInterval{5000};
  int64_t minBytesRate = 65'536;
  std::chrono::milliseconds lowDuration{20'000};
  std::chrono::milliseconds idleDuration{60'000};
  std::chrono::milliseconds retryBase{300};
  std::chrono::milliseconds headerTimeout{20'000};
  std::chrono::milliseconds connectTimeout{8'000};
  std::chrono::milliseconds progressInterval{250};
  int64_t rangeThreshold = RangeDownloadThreshold;
  // Addresses of a host name, in preference order; the system resolver when empty.
  std::function<std::vector<std::string>(const std::string& host)> lookup;
};

// Downloads, verifies and saves the release under `dir`; returns the saved path. The client gives
// the proxy decision, the trusted authorities and (tests) a pinned address. Retries go on until
// `ctx` ends.
common::Result<std::string> Download(const common::ContextPtr& ctx, const proxyenv::HTTPClient& client,
                                     const Release& release, const std::string& dir, int64_t maxSize,
                                     const ProgressFn& progress, const DownloadTuning& tuning = {});

// The package's file name: the URL path's last segment, percent-decoded, with an allowed
// extension and nothing that could leave the folder or confuse a terminal.
common::Result<std::string> packageFileName(std::string_view url);

// "20s", "1m0s", "1h2m3s", "300ms".
std::string formatDuration(std::chrono::milliseconds d);

// The user's download folder: XDG_DOWNLOAD_DIR of `configHome`/user-dirs.dirs, else
// `home`/Downloads.
std::string userDownloadDir(const std::string& home, const std::string& configHome);

// Spreads range workers over a host's addresses: at most 8 addresses seen per download, each
// worker starting at its own position and avoiding the address it used last.
class DialPlan {
 public:
  // A reserved address; release() gives it back once.
  struct Lease {
    std::string address;
    std::function<void()> release;
  };

  // The fresh list (at most 8 distinct) followed by addresses seen before that it lacks.
  std::vector<std::string> addresses(const std::vector<std::string>& fresh);
  // The next address for `worker` among `list`, skipping `tried`; an empty address when none.
  Lease reserve(size_t worker, const std::vector<std::string>& list, const std::vector<std::string>& tried);
  void connected(size_t worker, const std::string& address);

 private:
  std::mutex mu_;
  std::map<std::string, int> active_;
  std::map<size_t, std::string> lastByWorker_;
  std::vector<std::string> seen_;
};

}  // namespace nbr::appupdate
