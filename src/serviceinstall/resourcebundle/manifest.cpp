/*
 * Checks a bundle directory against its manifest, and the manifest against what the caller
 * expects. VerifyBundle drives the path: it reads the manifest bytes, decodes them strictly,
 * validates the result and only then hashes each listed resource and compares size and digest.
 * Decoding judges just the JSON shape, so a decoded manifest may still hold empty or out-of-range
 * values until ValidateManifest has passed it. Both file readers compare the opened descriptor
 * with an earlier lstat, so that the checks and the bytes concern the same file.
 */
#include "serviceinstall/resourcebundle/manifest.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/files.h"
#include "common/sha256.h"
#include "common/unique_fd.h"

namespace nbr::resourcebundle {

using common::Error;
using common::fail;
using common::Result;
using common::Status;
using Json = nlohmann::ordered_json;

bool Manifest::Has(std::string_view name) const { return Entry(name).has_value(); }

// Returns a copy, so the result stays valid after the manifest is changed or destroyed. A linear
// scan is enough because ValidateManifest caps the list at MaxResources.
std::optional<Resource> Manifest::Entry(std::string_view name) const {
  for (const Resource& r : Resources) {
    if (r.Name == name) return r;
  }
  return std::nullopt;
}

std::string_view buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  // On such a build ServiceBundleExpectation asks for this very word, so a bundle matches only if
  // its manifest names the architecture "unknown".
  return "unknown";
#endif
}

BundleExpectation ServiceBundleExpectation(std::string version) {
  BundleExpectation e;
  // An empty version switches off the version comparison in ValidateManifest, while system and
  // architecture stay pinned.
  e.Version = std::move(version);
  e.OS = "linux";
  e.Arch = std::string(buildArch());
  e.RequiredFiles = {"nimbarra.cli"};
  e.AllowedNames = {"nimbarra.cli", "nimbarra.caddy", "NBR_rules.ini", "iframe_api", "iframe_api.js"};
  // Each group is all or nothing: a bundle may leave out both files of a pair, but listing one
  // without the other fails validation.
  e.RequiredGroups = {{"nimbarra.caddy", "NBR_rules.ini"}, {"iframe_api", "iframe_api.js"}};
  return e;
}

bool ValidIdentifier(std::string_view text, size_t limit) {
  if (text.empty() || text.size() > limit) return false;
  // Explicit ranges rather than isalnum keep the answer independent of the locale, and bytes
  // outside ASCII are refused.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '-';
  });
}

// "." and ".." pass the identifier alphabet but name directories, so they are excluded by hand.
// VerifyBundle joins accepted names to the bundle directory and relies on them staying inside it.
bool ValidResourceName(std::string_view name) {
  // The identifier alphabet already excludes slashes, backslashes and control characters.
  return ValidIdentifier(name, 128) && name != "." && name != "..";
}

namespace {

Error decodeError(std::string text) { return Error::make("json: " + std::move(text)).wrap("解析服务资源清单"); }

// Integers only: a fraction or exponent is a type error, and so is a value out of range.
Status readInt(const Json& v, std::string_view key, int64_t& out) {
  // A null leaves the default in place, exactly as if the key were absent. For schemaVersion that
  // is 0, which ValidateManifest rejects.
  if (v.is_null()) return {};
  // The parser stores non-negative integers as unsigned, so this branch sees the negative ones. A
  // size of -1 decodes here and is refused later by the range check in ValidateManifest.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    // Checked before the cast, which would otherwise turn large values negative:
    // 9223372036854775807 is taken and 9223372036854775808 is out of range.
    if (n <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(n);
      return {};
    }
    return fail(decodeError(fmt::format("field \"{}\": number out of range", key)));
  }
  return fail(decodeError(fmt::format("field \"{}\": expected integer", key)));
}

Status readString(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(decodeError(fmt::format("field \"{}\": expected string", key)));
  out = v.get<std::string>();
  return {};
}

Status decodeResource(const Json& v, Resource& out) {
  // A null entry keeps the default Resource and is still appended by the caller; its empty name
  // then fails validation.
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(decodeError("resources: expected object"));
  for (const auto& [key, value] : v.items()) {
    if (key == "name") {
      TRY(readString(value, key, out.Name));
    } else if (key == "size") {
      TRY(readInt(value, key, out.Size));
    } else if (key == "sha256") {
      TRY(readString(value, key, out.SHA256));
    } else {
      return fail(decodeError(fmt::format("unknown field \"{}\"", key)));
    }
  }
  return {};
}

}  // namespace

// Keys may come in any order, and a missing one leaves its default for ValidateManifest to judge.
// Unknown keys are errors, so a new manifest field has to be added here before bundles can carry
// it.
Result<Manifest> DecodeManifest(std::string_view data) {
  const size_t limit = static_cast<size_t>(MaxManifestBytes) + 1;
  if (data.size() > limit) data = data.substr(0, limit);
  // Reading from a stream takes exactly one value and leaves what follows it unread.
  std::istringstream in{std::string(data)};
  Json v;
  try {
    in >> v;
  } catch (const Json::exception& e) {
    return fail(decodeError(e.what()));
  }
  if (!v.is_object()) return fail(decodeError("expected object"));
  Manifest m;
  for (const auto& [key, value] : v.items()) {
    if (key == "schemaVersion") {
      TRY(readInt(value, key, m.SchemaVersion));
    } else if (key == "version") {
      TRY(readString(value, key, m.Version));
    } else if (key == "os") {
      TRY(readString(value, key, m.OS));
    } else if (key == "arch") {
      TRY(readString(value, key, m.Arch));
    } else if (key == "resources") {
      if (value.is_null()) continue;
      if (!value.is_array()) return fail(decodeError("field \"resources\": expected array"));
      for (const Json& item : value) {
        Resource r;
        TRY(decodeResource(item, r));
        m.Resources.push_back(std::move(r));
      }
    } else {
      return fail(decodeError(fmt::format("unknown field \"{}\"", key)));
    }
  }
  // Picks up where the parser stopped. The newline that EncodeManifest appends passes, while a
  // second object after the first is an error.
  std::string rest(std::istreambuf_iterator<char>(in), {});
  if (rest.find_first_not_of(" \t\r\n") != std::string::npos) return fail(Error::make("服务资源清单包含额外内容"));
  return m;
}

// Checks the manifest's own form as well as the caller's wishes, and touches no files. Empty
// expectation fields skip their comparison, but the identifier, count, size and digest rules hold
// regardless.
Status ValidateManifest(const Manifest& m, const BundleExpectation& want) {
  if (m.SchemaVersion != 1) return fail(fmt::format("服务资源清单 schema 不支持: {}", m.SchemaVersion));
  if (!ValidIdentifier(m.Version, 64) || !ValidIdentifier(m.OS, 16) || !ValidIdentifier(m.Arch, 16))
    return fail("服务资源清单的版本或目标标识无效");
  if (!want.Version.empty() && want.Version != m.Version) return fail(fmt::format("服务资源版本不匹配: {}", m.Version));
  if (!want.OS.empty() && want.OS != m.OS) return fail(fmt::format("服务资源系统不匹配: {}", m.OS));
  if (!want.Arch.empty() && want.Arch != m.Arch) return fail(fmt::format("服务资源架构不匹配: {}", m.Arch));
  if (m.Resources.empty() || m.Resources.size() > MaxResources) return fail("服务资源清单条目数量无效");
  for (size_t i = 0; i < m.Resources.size(); ++i) {
    const Resource& r = m.Resources[i];
    if (!ValidResourceName(r.Name) || r.Size < 1 || r.Size > MaxResourceBytes)
      return fail(fmt::format("服务资源条目无效: {}", r.Name));
    // Strictly greater than the previous name rules out duplicates and disorder in one test. The
    // comparison is by byte, so capitals come first: "NBR_rules.ini", "iframe_api",
    // "iframe_api.js", "nimbarra.caddy", "nimbarra.cli" is a valid order.
    if (i > 0 && !(r.Name > m.Resources[i - 1].Name)) return fail("服务资源条目必须唯一且按名称排序");
    if (!want.AllowedNames.empty() &&
        std::find(want.AllowedNames.begin(), want.AllowedNames.end(), r.Name) == want.AllowedNames.end())
      return fail(fmt::format("服务资源不在平台白名单: {}", r.Name));
    // Upper-case hex is refused because VerifyBundle compares digests as plain strings.
    bool hexLower = r.SHA256.size() == 64 && std::all_of(r.SHA256.begin(), r.SHA256.end(), [](char c) {
                      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                    });
    if (!hexLower) return fail(fmt::format("服务资源 SHA-256 无效: {}", r.Name));
  }
  for (const std::string& name : want.RequiredFiles) {
    if (!m.Has(name)) return fail(fmt::format("服务资源缺少必需文件: {}", name));
  }
  for (const auto& group : want.RequiredGroups) {
    // For a pair, 0 and 2 listed names pass and 1 fails.
    size_t listed = std::count_if(group.begin(), group.end(), [&](const std::string& n) { return m.Has(n); });
    if (listed != 0 && listed != group.size()) return fail(fmt::format("服务资源组不完整: {}", fmt::join(group, ", ")));
  }
  return {};
}

namespace {

// Device and inode together identify a file; an inode number alone can repeat on another file
// system.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

namespace {

// The bytes that were read together with the fstat of the descriptor they came from, so
// VerifyBundle can record both without opening the manifest again.
struct ManifestFile {
  std::string data;
  struct stat identity {};
};

Result<ManifestFile> readManifestFile(const std::string& path) {
  struct stat before {};
  if (lstat(path.c_str(), &before) != 0) return fail(Error::fromErrno(errno, "lstat " + path).wrap("读取服务资源清单"));
  if (!S_ISREG(before.st_mode) || before.st_size < 1 || before.st_size > MaxManifestBytes)
    return fail("服务资源清单不是受信普通文件或大小无效");
  // The path could have changed since the lstat: O_NOFOLLOW refuses a link, O_NONBLOCK avoids
  // hanging on a FIFO, and the identity test below catches another regular file.
  common::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(Error::fromErrno(errno, "open " + path));
  ManifestFile out;
  if (fstat(fd.get(), &out.identity) != 0 || !sameFile(before, out.identity))
    return fail("服务资源清单在读取期间发生变化");
  const size_t limit = static_cast<size_t>(MaxManifestBytes) + 1;
  char buf[16384];
  // The limit bounds memory even if the file grows after its size was checked.
  while (out.data.size() < limit) {
    ssize_t n = read(fd.get(), buf, std::min(sizeof buf, limit - out.data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read " + path));
    }
    if (n == 0) break;
    out.data.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<Manifest> ReadManifest(const std::string& path) {
  ManifestFile file = TRY(readManifestFile(path));
  return DecodeManifest(file.data);
}

// Takes the digest in 64 KiB pieces, so memory use does not grow with the resource. The returned
// device and inode come from the open descriptor, not from the path.
Result<ResourceDigest> HashResource(const std::string& path) {
  struct stat before {};
  if (lstat(path.c_str(), &before) != 0) return fail(Error::fromErrno(errno, "lstat " + path));
  if (!S_ISREG(before.st_mode) || before.st_size < 1 || before.st_size > MaxResourceBytes)
    return fail("资源不是受信普通文件或大小无效");
  common::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(Error::fromErrno(errno, "open " + path));
  struct stat opened {};
  if (fstat(fd.get(), &opened) != 0 || !sameFile(before, opened)) return fail("资源在校验期间发生变化");
  common::Sha256 hash;
  int64_t total = 0;
  // One byte past the maximum is enough to notice growth: a total of 1073741825 cannot equal a
  // size that passed the check above, so the loop need not follow a file that keeps growing.
  const int64_t limit = MaxResourceBytes + 1;
  std::string buf(1 << 16, '\0');
  while (total < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - total));
    ssize_t n = read(fd.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read " + path));
    }
    if (n == 0) break;
    hash.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    total += n;
  }
  // Catches a file that shrank or grew between the lstat and the end of reading.
  if (total != before.st_size) return fail("资源大小在校验期间发生变化");
  return ResourceDigest{hash.hexDigest(), total, opened.st_dev, opened.st_ino};
}

Result<VerifiedBundle> VerifyBundle(const std::string& dir, const BundleExpectation& expectation) {
  struct stat st {};
  // lstat rather than stat, so a link to a directory is refused as the bundle directory.
  if (lstat(dir.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "lstat " + dir));
  if (!S_ISDIR(st.st_mode)) return fail("服务资源目录不是受信普通目录");
  ManifestFile file = TRY(readManifestFile(common::joinPath(dir, ManifestFileName)));
  VerifiedBundle out;
  out.manifest = TRY(DecodeManifest(file.data));
  // Has to come before the loop below: it guarantees that the names are plain file names before
  // they are joined to a path, and it bounds how many files get hashed.
  TRY(ValidateManifest(out.manifest, expectation));
  // Size and digest are taken from the very bytes that were decoded, so this record describes the
  // manifest that was validated.
  out.files.push_back({std::string(ManifestFileName), file.identity.st_dev, file.identity.st_ino,
                       static_cast<int64_t>(file.data.size()), common::sha256Hex(file.data)});
  for (const Resource& r : out.manifest.Resources) {
    auto digest = HashResource(common::joinPath(dir, r.Name));
    if (!digest) return fail(digest.error().wrap(fmt::format("验证服务资源 {}", r.Name)));
    if (digest->Size != r.Size || digest->SHA256 != r.SHA256)
      return fail(fmt::format("服务资源 {} 完整性校验失败", r.Name));
    out.files.push_back({r.Name, digest->Device, digest->Inode, digest->Size, digest->SHA256});
  }
  return out;
}

Result<Manifest> Verify(const std::string& dir, const BundleExpectation& expectation) {
  VerifiedBundle bundle = TRY(VerifyBundle(dir, expectation));
  // The explicit move is needed because a member of a local is not moved implicitly on return.
  return std::move(bundle.manifest);
}

std::string EncodeManifest(const Manifest& m) {
  // The ordered JSON type keeps insertion order; the library's default object type would sort the
  // keys by name.
  Json resources = Json::array();
  for (const Resource& r : m.Resources) {
    Json e = Json::object();
    e["name"] = r.Name;
    e["size"] = r.Size;
    e["sha256"] = r.SHA256;
    resources.push_back(std::move(e));
  }
  Json v = Json::object();
  v["schemaVersion"] = m.SchemaVersion;
  v["version"] = m.Version;
  v["os"] = m.OS;
  v["arch"] = m.Arch;
  v["resources"] = std::move(resources);
  return v.dump(2) + "\n";
}

}  // namespace nbr::resourcebundle
