/*
 * Reads SELinux state, the installed unit, the resolved /usr/local and the os-release text, and
 * turns them into the facts from which an install location is chosen. DetectFacts gathers them
 * anew on each call and RecommendLocation feeds them to the candidate list in "auto" mode, keeping
 * the first entry. A source that cannot be read does not stop detection: its fact stays at its
 * default, or "unknown" for SELinux.
 */
#include "serviceinstall/linuxhelper/location_facts.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/files.h"
#include "common/text.h"
#include "serviceinstall/systemdunit/unit.h"

namespace nbr::linuxhelper {

namespace il = installlocation;

namespace {

std::string_view trim(std::string_view s, std::string_view chars = common::AsciiSpace) {
  return common::trimSpace(s, chars);
}

}  // namespace

il::SELinuxMode DetectSELinuxMode(const std::string& dir, const std::string& enforceFile) {
  struct stat st {};
  // A missing folder means SELinux is off; another error, such as EACCES, proves nothing and gives
  // "unknown".
  if (stat(dir.c_str(), &st) != 0) return (errno == ENOENT || errno == ENOTDIR) ? "disabled" : "unknown";
  if (!S_ISDIR(st.st_mode)) return "disabled";
  auto content = common::readFileLimited(enforceFile, 4096);
  if (!content) return "unknown";
  std::string_view v = trim(*content);
  if (v == "0") return "permissive";
  if (v == "1") return "enforcing";
  return "unknown";
}

bool OSReleaseIsSteamOS(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != "ID") continue;
    // Blanks go first, then quotes: ID="SteamOS" gives SteamOS, which matches after lower-casing.
    // The first ID line decides, whatever follows it.
    std::string_view value = trim(trim(line.substr(eq + 1)), "\"'");
    if (value.size() != 7) return false;
    for (size_t i = 0; i < 7; ++i) {
      if (std::tolower(static_cast<unsigned char>(value[i])) != "steamos"[i]) return false;
    }
    return true;
  }
  return false;
}

il::Facts DetectFacts(const std::string& unitPath, const FactSources& sources) {
  il::Facts facts;
  facts.SELinux = DetectSELinuxMode(sources.selinuxDir, sources.selinuxEnforce);
  if (auto place = systemdunit::InstalledLocation(unitPath)) facts.Existing = place->Location;
  char resolved[PATH_MAX];
  if (realpath(sources.usrLocal.c_str(), resolved)) {
    // The resolved path counts, so a /usr/local linked to /var/usrlocal is recognised. The slash
    // in the prefix keeps /var/usrlocal2 from matching.
    std::string r = common::cleanPath(resolved);
    facts.OSTreeUsrLocal = r == "/var/usrlocal" || r.starts_with("/var/usrlocal/");
  }
  if (auto osRelease = common::readFileLimited(sources.osRelease, 1 << 20))
    facts.SteamOS = OSReleaseIsSteamOS(*osRelease);
  return facts;
}

Recommendation RecommendLocation(const std::string& unitPath, const FactSources& sources) {
  il::Facts f = DetectFacts(unitPath, sources);
  Recommendation r;
  r.selinuxMode = f.SELinux;
  auto c = il::Candidates(il::ModeAuto, f.Existing, f.SELinux, f.OSTreeUsrLocal, f.SteamOS);
  if (c && !c->locations.empty()) {
    r.location = c->locations.front();
    r.reasonCode = c->reasonCode;
  }
  r.reasonText = std::string(il::ReasonText(r.reasonCode));
  return r;
}

}  // namespace nbr::linuxhelper
