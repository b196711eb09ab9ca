// nbr-bundle: writes a service resource folder and its manifest with the right sizes and hashes.
//
//   nbr-bundle [--version V] [--os O] [--arch A] DIR [NAME=PATH | PATH]...
//
// Each source is copied into DIR (under NAME, or its own base name) with its permission bits.
// Without sources, every regular file already in DIR is listed, except the manifest itself and
// the installer, which travels beside the resources but is not one of them.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/version.h"
#include "serviceinstall/resourcebundle/manifest.h"

namespace {

using nbr::common::fail;
using nbr::common::Result;
namespace rb = nbr::resourcebundle;

Result<int> run(const std::vector<std::string>& args) {
  rb::Manifest m;
  m.SchemaVersion = 1;
  m.Version = std::string(nbr::kProductVersion);
  m.OS = "linux";
  m.Arch = std::string(rb::buildArch());
  std::string dir;
  std::vector<std::pair<std::string, std::string>> sources;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return fail(a + " needs a value");
      return args[++i];
    };
    if (a == "--version") {
      m.Version = TRY(value());
    } else if (a == "--os") {
      m.OS = TRY(value());
    } else if (a == "--arch") {
      m.Arch = TRY(value());
    } else if (dir.empty()) {
      dir = a;
    } else {
      size_t eq = a.find('=');
      std::string name = eq == std::string::npos ? a.substr(a.rfind('/') + 1) : a.substr(0, eq);
      std::string path = eq == std::string::npos ? a : a.substr(eq + 1);
      sources.emplace_back(name, path);
    }
  }
  if (dir.empty()) return fail("usage: nbr-bundle [--version V] [--os O] [--arch A] DIR [NAME=PATH | PATH]...");
  TRY(nbr::common::makeDirs(dir, 0755));
  std::vector<std::string> names;
  for (const auto& [name, path] : sources) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return fail("cannot read " + path);
    std::string data = TRY(nbr::common::readFileLimited(path, static_cast<size_t>(rb::MaxResourceBytes)));
    TRY(nbr::common::replaceFileAtomically(nbr::common::joinPath(dir, name), data, st.st_mode & 0777));
    names.push_back(name);
  }
  if (sources.empty()) {
    DIR* d = opendir(dir.c_str());
    if (!d) return fail("cannot list " + dir);
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      struct stat st {};
      if (name == rb::ManifestFileName || name == "nbr-service-installer") continue;
      if (lstat(nbr::common::joinPath(dir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    auto digest = rb::HashResource(nbr::common::joinPath(dir, name));
    if (!digest) return fail(digest.error().wrap(name));
    m.Resources.push_back(rb::Resource{name, digest->Size, digest->SHA256});
  }
  TRY(nbr::common::replaceFileAtomically(nbr::common::joinPath(dir, rb::ManifestFileName), rb::EncodeManifest(m),
                                         0644));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto r = run(std::vector<std::string>(argv + 1, argv + argc));
  if (!r) {
    std::fprintf(stderr, "nbr-bundle: %s\n", r.error().text().c_str());
    return 1;
  }
  return *r;
}
