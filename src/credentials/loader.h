#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace nbr::credentials {

inline constexpr long long kDescriptorLimit = 65536;
inline constexpr long long kTokenLimit = 4096;

struct Endpoint {
  std::string kind;
  std::string address;
};

// The control descriptor the daemon publishes ("control.json"). Unknown keys are ignored.
struct Descriptor {
  int64_t schemaVersion = 0;
  std::string apiVersion;
  std::optional<Endpoint> ipc;
  std::optional<Endpoint> tcp;
  std::string credentialFile;
};

common::Status fromJson(const common::Json& j, Endpoint& out);
common::Status fromJson(const common::Json& j, Descriptor& out);

struct Loaded {
  Descriptor descriptor;
  std::string token;  // the trimmed token text, sent as the bearer value
};

// The descriptor file's text, checked against the trusted token path.
common::Result<Descriptor> parseDescriptor(std::string_view raw, const std::string& credentialPath);
// The token file's text: the trimmed token, which must be 32 bytes in unpadded URL-safe base64.
common::Result<std::string> parseToken(std::string_view raw);

struct Loader {
  std::string DescriptorPath;
  std::string CredentialPath;

  common::Result<Loaded> Load() const;
};

}  // namespace nbr::credentials
