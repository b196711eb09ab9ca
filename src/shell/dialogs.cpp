/*
 * Converts save-dialog options to JSON and back. Reading is lenient: a missing or mistyped field
 * keeps its default, and texts and the filter list are bounded.
 */
#include "shell/dialogs.h"

namespace nbr::shell {
namespace {

// Bounds for what the window process accepts as dialog options.
constexpr size_t kMaxDialogText = 4096;
constexpr size_t kMaxFilters = 16;

// Returns an empty string when the key is absent or not a string, and cuts longer text to 4096
// bytes.
std::string text(const common::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  auto s = it->get<std::string>();
  if (s.size() > kMaxDialogText) s.resize(kMaxDialogText);
  return s;
}

}  // namespace

common::Json toJson(const SaveDialogOptions& o) {
  common::Json filters = common::Json::array();
  for (const auto& f : o.filters) filters.push_back({{"name", f.name}, {"patterns", f.patterns}});
  return {{"title", o.title},
          {"defaultName", o.defaultName},
          {"filters", filters},
          {"acceptLabel", o.acceptLabel},
          {"createFolders", o.createFolders}};
}

SaveDialogOptions saveDialogOptionsFrom(const common::Json& j) {
  SaveDialogOptions o;
  if (!j.is_object()) return o;
  o.title = text(j, "title");
  o.defaultName = text(j, "defaultName");
  o.acceptLabel = text(j, "acceptLabel");
  if (auto c = j.find("createFolders"); c != j.end() && c->is_boolean()) o.createFolders = c->get<bool>();
  if (auto fs = j.find("filters"); fs != j.end() && fs->is_array()) {
    for (const auto& f : *fs) {
      // Stops rather than skips: in [{...}, 5, {...}] only the first filter is kept, and entries
      // past the sixteenth are dropped.
      if (o.filters.size() >= kMaxFilters || !f.is_object()) break;
      o.filters.push_back({text(f, "name"), text(f, "patterns")});
    }
  }
  return o;
}

}  // namespace nbr::shell
