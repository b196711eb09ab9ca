#include "frontend/proxy_preference.h"

#include "common/files.h"
#include "common/json.h"
#include "userconfigdir/user_config_dir.h"

namespace nbr::frontend {

namespace {
// The daemon's settings document is small; anything larger is not it.
constexpr size_t kConfigFileLimit = 4 * 1024 * 1024;
}  // namespace

bool loadProxyEnvironmentPreference(const std::string& dir) {
  auto text = common::readFileLimited(dir + "/config.json", kConfigFileLimit);
  if (!text) return false;
  // Depth-limited: a deeply nested document must not exhaust the stack at start-up.
  auto doc = common::decodeValue(*text);
  if (!doc || !doc->is_object()) return false;
  const common::Json* node = &*doc;
  for (const char* key : {"settings", "network", "useProxyEnvironment"}) {
    if (!node->is_object() || !node->contains(key)) return false;
    node = &(*node)[key];
  }
  return node->is_boolean() && node->get<bool>();
}

bool loadProxyEnvironmentPreference() {
  auto dir = userconfigdir::DefaultPath();
  return dir && loadProxyEnvironmentPreference(*dir);
}

}  // namespace nbr::frontend
