#pragma once

// The login start-up entry: an XDG autostart file that starts the program after the desktop
// login, optionally with its window hidden. Only a file carrying our marker is ever rewritten
// or removed; an entry someone else wrote under the same name is left alone.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/record.h"

namespace nbr::uistartup {

inline constexpr std::string_view kEntryName = "nimbarra-v15.desktop";
inline constexpr std::string_view kMarker = "NBR-V15-UI-AUTOSTART";
inline constexpr std::string_view kHiddenFlag = "--startup-hidden";
inline constexpr std::string_view kManagerName = "XDG Autostart";
inline constexpr size_t kMaxEntryBytes = 65536;
inline constexpr int64_t kMinDelaySeconds = 5;
inline constexpr int64_t kMaxDelaySeconds = 600;

struct Result {
  bool success = false;
  std::string state;  // "enabled", "disabled" or "repair_required"
  std::string manager;
  std::string errorCode;  // omitted when empty
  std::string message;
  bool startupHidden = false;
  int64_t startupDelaySeconds = 0;

  static constexpr auto jsonFields() {
    using R = Result;
    using common::jsonField;
    return common::fieldList(
        jsonField("success", &R::success), jsonField("state", &R::state), jsonField("manager", &R::manager),
        jsonField("errorCode", &R::errorCode, common::Omit::Empty), jsonField("message", &R::message),
        jsonField("startupHidden", &R::startupHidden), jsonField("startupDelaySeconds", &R::startupDelaySeconds));
  }
};
NBR_JSON_RECORD_DECLARE(Result)

// The entry text for an executable path (escaped for Exec) and the hidden flag.
std::string renderEntry(std::string_view executable, bool hidden);
// Backslash doubled, percent sign doubled; double quote, backquote and dollar sign preceded by a
// backslash.
std::string escapeExecPath(std::string_view path);

// XDG_CONFIG_HOME, else ~/.config.
common::Result<std::string> configHome();
// The AppImage this process runs from (common::runningAppImage) when it names an existing
// regular file by an absolute path, else the running executable, which must be a regular file
// and not a link.
common::Result<std::string> currentExecutable();

// Writes through a temporary file and a rename; refuses to replace a file without the marker or
// one that is not a plain file of at most kMaxEntryBytes.
common::Status writeManagedFile(const std::string& path, std::string_view content);
// Removes the file only when it is a plain file of ours (missing: done).
common::Status removeManagedFile(const std::string& path);

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual Result status() = 0;
  virtual Result enable(bool hidden, int64_t delaySeconds) = 0;
  virtual Result disable() = 0;
  virtual common::Status reconcile() = 0;
};

class LinuxAdapter : public Adapter {
 public:
  using Lookup = std::function<common::Result<std::string>()>;
  // Empty lookups get the process's own (configHome, currentExecutable).
  explicit LinuxAdapter(Lookup configDir = {}, Lookup executable = {});

  Result status() override;
  Result enable(bool hidden, int64_t delaySeconds) override;
  Result disable() override;
  common::Status reconcile() override;

  // The entry's path; fails when the configuration folder is unknown.
  common::Result<std::string> entryPath() const;

 private:
  // The checked executable path (no control characters: they would end or forge an entry line).
  common::Result<std::string> executable() const;

  Lookup configDir_;
  Lookup executable_;
};

// One operation on the entry at a time; the status is read from the file each time.
class Manager {
 public:
  // A null adapter: this platform has none.
  explicit Manager(std::shared_ptr<Adapter> adapter);

  // Both wait for an operation under way only until `ctx` ends, then fail with its reason.
  Result status(const common::ContextPtr& ctx);
  Result set(const common::ContextPtr& ctx, bool enabled, bool hidden, int64_t delaySeconds);
  // Points an existing managed entry at the current executable, keeping its hidden flag.
  common::Status reconcile();

 private:
  // Owns the lock unless `ctx` ended first.
  std::unique_lock<std::timed_mutex> lockWithin(const common::ContextPtr& ctx);

  std::timed_mutex mu_;
  std::shared_ptr<Adapter> adapter_;
};

}  // namespace nbr::uistartup
