#pragma once

// The service resource bundle: a folder holding the daemon, its companions and a manifest that
// pins each file by name, size and SHA-256. Nothing from a bundle is copied or run as root until
// `Verify` has accepted it.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace nbr::resourcebundle {

inline constexpr std::string_view ManifestFileName = "nbr-service-manifest.json";
inline constexpr int64_t MaxManifestBytes = 65536;
inline constexpr int64_t MaxResourceBytes = 1073741824;  // 1 GiB
inline constexpr size_t MaxResources = 16;

struct Resource {
  std::string Name;
  int64_t Size = 0;
  std::string SHA256;
};

struct Manifest {
  int64_t SchemaVersion = 0;
  std::string Version;
  std::string OS;
  std::string Arch;
  std::vector<Resource> Resources;

  bool Has(std::string_view name) const;
  // The first entry with that exact name.
  std::optional<Resource> Entry(std::string_view name) const;
};

// What a caller requires of a bundle; empty fields accept any valid value.
struct BundleExpectation {
  std::string Version;
  std::string OS;
  std::string Arch;
  std::vector<std::string> RequiredFiles;
  std::vector<std::string> AllowedNames;
  std::vector<std::vector<std::string>> RequiredGroups;
};

// The architecture identifier of this build ("amd64" on x86-64).
std::string_view buildArch();

// The expectation every caller uses for the service bundle; only the version varies.
BundleExpectation ServiceBundleExpectation(std::string version);

// Reads, validates and hashes the bundle in `dir`; the first failure otherwise.
common::Result<Manifest> Verify(const std::string& dir, const BundleExpectation& expectation);

// One file as `VerifyBundle` checked it: which file it was and what it held.
struct VerifiedFile {
  std::string Name;
  dev_t Device = 0;
  ino_t Inode = 0;
  int64_t Size = 0;
  std::string SHA256;
};
struct VerifiedBundle {
  Manifest manifest;
  // The manifest file first, then every resource in manifest order.
  std::vector<VerifiedFile> files;
};
// `Verify`, also telling which files were checked, so that a copy can be held to them.
common::Result<VerifiedBundle> VerifyBundle(const std::string& dir, const BundleExpectation& expectation);

// Pieces of `Verify`, exposed for the tools and the tests.
common::Result<Manifest> ReadManifest(const std::string& path);
// Strict decoding of manifest bytes: one object, listed keys only, integers only, and nothing
// but white space after it.
common::Result<Manifest> DecodeManifest(std::string_view data);
common::Status ValidateManifest(const Manifest& manifest, const BundleExpectation& expectation);

struct ResourceDigest {
  std::string SHA256;
  int64_t Size = 0;
  dev_t Device = 0;
  ino_t Inode = 0;
};
// Hashes one resource file without following links, checking that it stays the same file.
common::Result<ResourceDigest> HashResource(const std::string& path);

// Non-empty, at most `limit` bytes of ASCII letters, digits and "._+-".
bool ValidIdentifier(std::string_view text, size_t limit);
bool ValidResourceName(std::string_view name);

// The manifest as the bundle tool writes it (keys in format order, two-space indent).
std::string EncodeManifest(const Manifest& manifest);

}  // namespace nbr::resourcebundle
