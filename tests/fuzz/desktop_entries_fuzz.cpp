// Puts arbitrary content where the login entry and the launcher entry live and lets the program
// read them back: an entry without our marker is never rewritten or removed, one with it is
// rewritten to exactly what the program writes, and the launcher entry ends as rendered.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktopentry/desktop_entry.h"
#include "scratch_dir.h"
#include "uistartup/ui_startup.h"

using namespace nbr;

namespace {

constexpr const char* kExecutable = "/opt/Nimbarra/frontend";

// The adapter takes its config folder and executable through callbacks, which is how the entry
// ends up in the scratch folder. The checks follow the file's life: status first, while the input
// is still on disk, then reconcile, which may rewrite it, and disable last.
void loginEntry(const std::string& config, std::string_view content) {
  uistartup::LinuxAdapter adapter([config] { return common::Result<std::string>(config); },
                                  [] { return common::Result<std::string>(kExecutable); });
  const std::string path = *adapter.entryPath();
  writeWhole(path, content);
  // The marker counts anywhere in the content, but an entry longer than kMaxEntryBytes is treated
  // as foreign even when it has the marker.
  const bool ours =
      content.size() <= uistartup::kMaxEntryBytes && content.find(uistartup::kMarker) != std::string_view::npos;
  // Read from the input now, because the rewritten entry must keep this choice.
  const bool hidden = content.find(uistartup::kHiddenFlag) != std::string_view::npos;

  auto status = adapter.status();
  // Only the two renderings, byte for byte, count as enabled; any other content, foreign or ours,
  // must report repair_required.
  const bool exact =
      content == uistartup::renderEntry(kExecutable, false) || content == uistartup::renderEntry(kExecutable, true);
  if ((status.state == "enabled") != exact) __builtin_trap();
  if (status.state != "enabled" && status.state != "repair_required") __builtin_trap();

  auto reconciled = adapter.reconcile();
  if (!ours) {
    // For a foreign entry it is not enough that the call fails: the bytes on disk must also be
    // unchanged.
    if (reconciled || readWhole(path) != content) __builtin_trap();
    if (adapter.disable().success || readWhole(path) != content) __builtin_trap();
    return;
  }
  if (!reconciled || readWhole(path) != uistartup::renderEntry(kExecutable, hidden)) __builtin_trap();
  auto after = adapter.status();
  if (after.state != "enabled" || after.startupHidden != hidden) __builtin_trap();
  if (!adapter.disable().success || exists(path)) __builtin_trap();
}

// No marker is consulted here: whatever the launcher entry held is replaced by the rendered text,
// and the legacy entry goes whatever it contains.
void launcherEntry(const std::string& apps, std::string_view content) {
  const std::string path = apps + "/" + std::string(desktopentry::kEntryFile);
  writeWhole(path, content);
  const std::string rendered = desktopentry::renderDesktopEntry(desktopentry::desktopExecValue(kExecutable));
  if (!desktopentry::writeFileIfChanged(path, rendered, 0644) || readWhole(path) != rendered) __builtin_trap();
  const std::string legacy = apps + "/" + std::string(desktopentry::kLegacyEntryFile);
  writeWhole(legacy, content);
  if (!desktopentry::removeLegacyEntry(legacy) || exists(legacy)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScratchDir dir;
  // Runs once per process, since a second mkdir of the same folder would fail. writeWhole creates
  // no folders, so both must exist before the first entry is written.
  static const bool made = ::mkdir((dir.path() + "/autostart").c_str(), 0700) == 0 &&
                           ::mkdir((dir.path() + "/applications").c_str(), 0700) == 0;
  if (!made) __builtin_trap();
  std::string_view content(reinterpret_cast<const char*>(data), size);
  loginEntry(dir.path(), content);
  launcherEntry(dir.path() + "/applications", content);
  return 0;
}
