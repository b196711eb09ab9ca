/*
 * Keeps a simulated root certificate as two flags and a serial, and builds replies from them. No
 * real key or certificate is created: fingerprint and PEM text are derived from the serial, so
 * both stay the same until a reset raises it. Actions change only this object's state and answer
 * with the resulting status; the system's trust stores are not touched.
 */
#include "certificates.h"

#include <openssl/evp.h>

#include "wire_text.h"

namespace nbr::simdaemon {

using Json = nlohmann::ordered_json;

Json Certificates::statusJson() const {
  Json j{{"generated", generated_}, {"trusted", trusted_ ? "trusted" : "not_trusted"}};
  if (generated_) j["expiresAt"] = "2029-03-20T00:00:00Z";
  j["domains"] = generated_ ? Json::array({"github.com", "*.github.com", "steamcommunity.com"}) : Json::array();
  if (generated_) {
    std::string fp = sha256Hex("nbr-root-" + std::to_string(serial_));
    std::string colons;
    // Puts a colon before every pair but the first: a1b2c3 becomes a1:b2:c3.
    for (size_t i = 0; i < fp.size(); i += 2) colons += (i ? ":" : "") + fp.substr(i, 2);
    j["fingerprintSHA256"] = colons;
  }
  j["trustStore"] = "/usr/local/share/ca-certificates";
  j["message"] = trusted_ ? "根证书已受信任" : "根证书尚未受信任";
  j["trustStores"] = Json::array({Json{{"name", "system"}, {"state", trusted_ ? "trusted" : "missing"}},
                                  Json{{"name", "nss"},
                                       {"state", trusted_ ? "trusted" : "missing"},
                                       {"message", trusted_ ? "" : "浏览器证书库未包含根证书"}}});
  // The message belongs to the untrusted state only. Index 1 relies on nss being second in the
  // list above.
  if (trusted_) j["trustStores"][1].erase("message");
  return j;
}

Reply Certificates::status() const { return jsonReply(200, Json{{"message", ""}, {"status", statusJson()}}); }

Reply Certificates::action(const std::string& action) {
  std::string message;
  if (action == "install") {
    // Set along with trusted_, so that a trusted certificate is always a generated one.
    generated_ = true;
    trusted_ = true;
    message = "根证书已安装";
  } else if (action == "remove") {
    // Only trust is withdrawn; the certificate stays generated and can still be exported.
    trusted_ = false;
    message = "根证书已移除";
  } else if (action == "reset") {
    // The new serial makes a different certificate, so trust in the old one does not carry over.
    ++serial_;
    generated_ = true;
    trusted_ = false;
    message = "根证书已重新生成，请重新安装";
  } else {
    return errorReply(404, "certificate_action_invalid", "证书操作无效");
  }
  return jsonReply(200, Json{{"message", message}, {"status", statusJson()}});
}

std::string Certificates::pem() const {
  // Filler text rather than real DER: doubled to at least 900 bytes, then cut to 900, so the
  // export's length does not depend on the serial.
  std::string der = "nbr simulated root certificate serial " + std::to_string(serial_) + " ";
  while (der.size() < 900) der += der;
  std::string raw = der.substr(0, 900);
  // Base64 needs 4 characters per started group of 3 bytes, here 1200. EVP_EncodeBlock also writes
  // a closing NUL, hence the extra byte, which the resize below drops.
  std::string b64(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

Reply Certificates::exportFile() const {
  if (!generated_) return errorReply(404, "certificate_missing", "根证书尚未生成");
  Reply r;
  r.contentType = "application/x-pem-file";
  r.body = pem();
  if (exportSize_ > 0) {
    // Padded (or cut) to the size a test asks for; still begins like a PEM file.
    if (r.body.size() < exportSize_) r.body += std::string(exportSize_ - r.body.size(), '\n');
    r.body.resize(exportSize_);
  }
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"Nimbarra_Root_CA.crt\"");
  return r;
}

}  // namespace nbr::simdaemon
