/*
 * Loads the control descriptor and its token as a pair. Load reads the descriptor, has
 * parseDescriptor compare it with the configured token path, and only then reads and checks the
 * token. The first failure ends the load, so a caller gets both parts or an error.
 */
#include "credentials/loader.h"

#include "common/base64.h"
#include "common/files.h"
#include "common/text.h"
#include "credentials/trusted_file.h"

namespace nbr::credentials {

using common::fail;
using common::readField;

common::Status fromJson(const common::Json& j, Endpoint& out) {
  TRY(readField(j, "kind", out.kind));
  TRY(readField(j, "address", out.address));
  return {};
}

common::Status fromJson(const common::Json& j, Descriptor& out) {
  TRY(readField(j, "schemaVersion", out.schemaVersion));
  TRY(readField(j, "apiVersion", out.apiVersion));
  TRY(readField(j, "ipc", out.ipc));
  TRY(readField(j, "tcp", out.tcp));
  TRY(readField(j, "credentialFile", out.credentialFile));
  return {};
}

common::Result<Descriptor> parseDescriptor(std::string_view raw, const std::string& credentialPath) {
  Descriptor out;
  // The whole file must be one JSON document.
  auto parsed = common::decodeValue(raw);
  if (!parsed) return fail("控制连接描述无效");
  const common::Json& doc = *parsed;
  if ((!doc.is_object() && !doc.is_null()) || !common::decodeRecord(doc, out)) return fail("控制连接描述无效");
  // schemaVersion starts at 0 and apiVersion empty, so a record that leaves either at its default
  // is refused here.
  if (out.schemaVersion != 1 || out.apiVersion.empty()) return fail("控制连接描述版本不受支持");
  const std::string& cred = out.credentialFile;
  // The empty test must come before front(). Both paths are cleaned so that they are compared in
  // the same form.
  if (cred.empty() || cred.front() != '/' || common::cleanPath(cred) != common::cleanPath(credentialPath))
    return fail("控制凭据位置与受信配置不一致");
  return out;
}

common::Result<std::string> parseToken(std::string_view raw) {
  std::string_view trimmed = common::trimSpace(raw);
  auto decoded = common::decodeBase64RawURL(trimmed);
  // Decoding serves only as a check; the text itself is returned. 32 bytes take 43 characters
  // without padding.
  if (!decoded || decoded->size() != 32) return fail("控制凭据格式无效");
  return std::string(trimmed);
}

common::Result<Loaded> Loader::Load() const {
  if (DescriptorPath.empty() || CredentialPath.empty()) return fail("控制凭据路径未配置");
  std::string raw = TRY(readPrivateFileWith(DescriptorPath, kDescriptorLimit, openReadOnly));
  Loaded out;
  out.descriptor = TRY(parseDescriptor(raw, CredentialPath));
  // The path comes from the configuration, not from the descriptor, which can only agree with it.
  std::string token = TRY(readPrivateFileWith(CredentialPath, kTokenLimit, openReadOnly));
  out.token = TRY(parseToken(token));
  return out;
}

}  // namespace nbr::credentials
