/*
 * Turns the text of a release manifest into a Manifest in two passes. readSections knows only the
 * syntax and splits the text into named sections of key/value pairs; ParseManifest then checks the
 * [NBR] section and hands the other sections to readPackage. Both passes stop at the first fault,
 * so the caller gets either a complete Manifest or an error. Unknown keys and platforms are
 * refused, not skipped, so a new one has to be added here before a manifest may carry it.
 */
#include "appupdate/manifest.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "appupdate/official_url.h"
#include "appupdate/text.h"
#include "appupdate/version.h"

namespace nbr::appupdate {
namespace {

using common::fail;

// Compared with >=, so the longest accepted line is 65535 bytes, counting a trailing carriage
// return but not the newline.
constexpr size_t MaxLineBytes = 64 * 1024;

struct Section {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;  // in file order

  // The pointer leads into `keys` and holds only until the section is changed or destroyed. Names
  // are matched exactly, so callers pass them in lower case.
  const std::string* find(std::string_view key) const {
    for (const auto& [k, v] : keys) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

// A decimal integer with an optional sign that fits in 64 bits.
std::optional<int64_t> parseInt64(std::string_view s) {
  // std::from_chars takes a leading minus but no plus, so one plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first character it can't use; the end check is what refuses
  // "12x". Overflow is reported through `ec`.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Upper-case digits fail here, so readPackage lowers the text before it asks.
bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Exactly one dash is allowed. The comparison is case-sensitive, which suits section names because
// readSections has already lowered them.
bool isKnownPlatform(std::string_view name) {
  size_t dash = name.find('-');
  if (dash == std::string_view::npos || name.find('-', dash + 1) != std::string_view::npos) return false;
  std::string_view os = name.substr(0, dash), arch = name.substr(dash + 1);
  return (os == "windows" || os == "linux" || os == "darwin") && (arch == "amd64" || arch == "arm64");
}

// Returns the first offending key in file order, for the error message, or null when all are
// known.
const std::string* firstUnknownKey(const Section& s, std::initializer_list<std::string_view> known) {
  for (const auto& [k, v] : s.keys) {
    bool ok = false;
    for (std::string_view n : known) ok = ok || k == n;
    if (!ok) return &k;
  }
  return nullptr;
}

common::Result<std::vector<Section>> readSections(std::string_view text) {
  // A UTF-8 byte order mark would otherwise become part of the first line and keep "[NBR]" from
  // being seen as a header.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<Section> sections;
  int lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Counted before blank lines and comments are skipped, so the numbers in messages match the
    // file.
    ++lineNo;
    if (raw.size() >= MaxLineBytes) return fail(fmt::format("第 {} 行过长", lineNo));
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    std::string_view line = trimSpace(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    // A line with only one of the brackets is no header and is judged as a key/value line below.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      std::string name = asciiLower(trimSpace(line.substr(1, line.size() - 2)));
      if (name.empty()) return fail(fmt::format("第 {} 行分节为空", lineNo));
      // Names are already lowered, so [NBR] and [nbr] count as duplicates.
      for (const Section& s : sections) {
        if (s.name == name) return fail(fmt::format("第 {} 行分节重复: {}", lineNo, name));
      }
      sections.push_back({std::move(name), {}});
      continue;
    }
    if (sections.empty()) return fail(fmt::format("第 {} 行不在分节内", lineNo));
    // Only the first '=' separates: "a=b=c" gives key "a" and value "b=c". Comment marks count
    // only at the start of a line, so a later ';' or '#' stays in the value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(fmt::format("第 {} 行键值无效", lineNo));
    std::string key = asciiLower(trimSpace(line.substr(0, eq)));
    std::string_view value = trimSpace(line.substr(eq + 1));
    // Since empty values are refused, a key that find returns has a non-empty value.
    if (key.empty() || value.empty()) return fail(fmt::format("第 {} 行键值无效", lineNo));
    Section& section = sections.back();
    if (section.find(key)) return fail(fmt::format("第 {} 行键重复: {}", lineNo, key));
    section.keys.emplace_back(std::move(key), std::string(value));
  }
  return sections;
}

common::Result<Package> readPackage(const Section& s) {
  if (const std::string* unknown = firstUnknownKey(s, {"url", "sha256", "size", "root"}))
    return fail(fmt::format("[{}] 包含未知键: {}", s.name, *unknown));
  Package p;
  const std::string* url = s.find("url");
  // The validator trims its own view of the address, so the stored copy has to be trimmed
  // separately.
  if (!url || !validateOfficialURL(*url, ReleasePathPrefix)) return fail(s.name + " 下载地址无效");
  p.URL = std::string(trimSpace(*url));
  const std::string* size = s.find("size");
  if (size) {
    std::optional<int64_t> n = parseInt64(trimSpace(*size));
    // Zero is refused because a Size of 0 means that none was given.
    if (!n || *n < 1) return fail(s.name + " 安装包大小无效");
    p.Size = *n;
  }
  const std::string* sha = s.find("sha256");
  if (sha) {
    p.SHA256 = asciiLower(trimSpace(*sha));
    if (!isHexDigest(p.SHA256)) return fail(s.name + " SHA-256 无效");
  }
  const std::string* root = s.find("root");
  // A missing root becomes an empty view and fails the same test. Separators, colons and the two
  // dot names are refused, so Root is a single directory name.
  std::string_view r = root ? trimSpace(*root) : std::string_view();
  if (r.empty() || r.find_first_of("/\\:") != std::string_view::npos || r == "." || r == "..")
    return fail(s.name + " ZIP 根目录无效");
  p.Root = std::string(r);
  // Hash and size come together or not at all; a package with neither is still accepted.
  if ((sha == nullptr) != (size == nullptr)) return fail(s.name + " 必须同时提供 SHA-256 和安装包大小");
  return p;
}

}  // namespace

std::string platformKey(std::string_view platform, std::string_view arch) {
  return asciiLower(trimSpace(platform)) + "-" + asciiLower(trimSpace(arch));
}

common::Result<Manifest> ParseManifest(std::string_view text) {
  std::vector<Section> sections = TRY(readSections(text));
  const Section* nbr = nullptr;
  // Duplicates were refused earlier, so at most one section matches. `nbr` points into `sections`,
  // which must not change from here on.
  for (const Section& s : sections) {
    if (s.name == "nbr") nbr = &s;
  }
  if (!nbr) return fail("缺少 [NBR] 分节");
  if (const std::string* unknown = firstUnknownKey(*nbr, {"schemaversion", "version", "releaseurl"}))
    return fail(fmt::format("[NBR] 包含未知键: {}", *unknown));
  const std::string* schema = nbr->find("schemaversion");
  std::optional<int64_t> schemaNumber = schema ? parseInt64(trimSpace(*schema)) : std::nullopt;
  // A missing or unreadable schema is an empty optional, which also differs from 1, so this one
  // test covers those cases.
  if (schemaNumber != 1) return fail("版本文件 schema 不支持");

  Manifest m;
  const std::string* version = nbr->find("version");
  std::string_view v = version ? trimSpace(*version) : std::string_view();
  // Parsed only as a check: the Manifest keeps the trimmed text, including a leading "v". A
  // missing version arrives as an empty view and is refused here.
  if (auto parsed = parseVersion(v); !parsed) return fail(parsed.error().wrap("发布版本无效"));
  m.Version = std::string(v);
  if (const std::string* release = nbr->find("releaseurl")) {
    if (auto ok = validateOfficialURL(*release, AnyPathPrefix); !ok) return fail(ok.error().wrap("发行说明地址无效"));
    m.ReleaseURL = std::string(trimSpace(*release));
  }
  for (const Section& s : sections) {
    if (&s == nbr) continue;
    if (!isKnownPlatform(s.name)) return fail("未知平台分节: " + s.name);
    // Section names are unique, so no package overwrites another, and they have the form that
    // platformKey produces.
    m.Packages[s.name] = TRY(readPackage(s));
  }
  if (m.Packages.empty()) return fail("版本文件没有平台安装包");
  return m;
}

}  // namespace nbr::appupdate
