/*
 * Turns the identity fields into the health and capabilities answers and edits the ordered feature
 * list.
 */
#include "daemon_identity.h"

namespace nbr::simdaemon {

using Json = nlohmann::ordered_json;

void DaemonIdentity::setFeature(const std::string& name, std::optional<Json> value) {
  for (auto& [key, current] : features) {
    if (key == name) {
      current = std::move(value);
      return;
    }
  }
  features.emplace_back(name, std::move(value));
}

Json DaemonIdentity::healthJson() const { return Json{{"apiVersion", apiVersion}, {"daemonVersion", daemonVersion}}; }

Json DaemonIdentity::capabilitiesJson(bool unixUp, bool tcpUp) const {
  Json flags = Json::object();
  // Only a feature with no value is left out; one set to false or JSON null is still sent.
  for (const auto& [key, value] : features)
    if (value) flags[key] = *value;
  // Both transports are listed even when down, with available telling them apart.
  return Json{
      {"platform", platform},
      {"architecture", architecture},
      {"launchMode", launchMode},
      {"transports",
       Json::array({Json{{"kind", "unix"}, {"available", unixUp}}, Json{{"kind", "tcp"}, {"available", tcpUp}}})},
      {"features", std::move(flags)},
  };
}

}  // namespace nbr::simdaemon
