/*
 * Runs the certificate calls and the two file exports against the control service. The public
 * methods choose path and rules; certificateCall then handles the JSON answers and exportFile the
 * downloads. Both go through withControl, which gives their callback an HTTP client, a base
 * address and a token. Failures are written into the returned result by setFailure, and `ok` is
 * set only after the call has succeeded.
 */
#include <openssl/evp.h>

#include "backendclient/operation_support.h"
#include "common/error_codes.h"
#include "common/media_type.h"

namespace nbr::backendclient {

using common::fail;
using common::fieldList;
using common::jsonField;
using transports::HttpClient;

namespace {

// Both limits are also written out in the messages of the export rules below, so change them
// together.
constexpr size_t kCertificateLimit = 65536;
constexpr size_t kDiagnosticsLimit = 20 * 1024 * 1024;

// The JSON body shared by the status request and the three actions.
struct CertificateAnswer {
  std::string message;
  CertificateStatus status;
  static constexpr auto jsonFields() {
    return fieldList(jsonField("message", &CertificateAnswer::message),
                     jsonField("status", &CertificateAnswer::status));
  }
};
NBR_JSON_RECORD(CertificateAnswer)

std::string base64Std(const std::string& bytes) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends. Four bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The last element of a slash-separated name; "." for an empty one.
std::string baseName(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name.empty()) return ".";
  // A name made only of slashes has been cut down to one by now.
  if (name == "/") return "/";
  auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Filled by fetchFile only after all its checks have passed.
struct ExportedFile {
  std::string fileName;
  std::string data;
};

// What sets one export apart from the other. The texts are only pointed to, so they must outlive
// the call; string literals do.
struct ExportRules {
  const char* method;
  const char* path;
  size_t limit;
  const char* badName;  // disposition not an attachment (or, with checkName, a bad name)
  const char* badSize;  // over the limit (or, with allowEmpty false, empty)
  bool allowEmpty;
  bool checkName;  // refuse an empty or "." file name
};

// A file answer: the disposition names it, the body is bounded. These checks are plain errors,
// so another transport is tried after them.
common::Status fetchFile(const Ctx& ctx, HttpClient& http, const std::string& base, const std::string& token,
                         const ExportRules& rules, ExportedFile& out) {
  // Built anew on each call, since send takes the request over and a further attempt needs its
  // own.
  transports::Request request;
  request.method = rules.method;
  request.url = base + rules.path;
  setRequestHeaders(request, token);
  auto response = TRY(http.send(ctx, std::move(request)));
  // Unlike the checks below, this error carries an APIError payload, so the daemon's own code and
  // message stay available.
  if (response->status() != 200) return fail(decodeAPIError(*response).toError());
  auto disposition = common::parseMediaType(response->headers().get("Content-Disposition").value_or(""), false);
  if (!disposition || disposition->type != "attachment") return fail(rules.badName);
  // Asking for one byte more than allowed tells a full body from an oversized one: a certificate
  // of 65536 bytes passes, while one of 65537 gets the badSize message.
  std::string data = TRY(response->readUpTo(rules.limit + 1));
  if (data.size() > rules.limit || (!rules.allowEmpty && data.empty())) return fail(rules.badSize);
  auto name = disposition->params.find("filename");
  // Directories in front of the last slash are dropped. A missing file name turns into ".", which
  // is refused only when checkName is set.
  std::string fileName = baseName(name == disposition->params.end() ? "" : name->second);
  if (rules.checkName && fileName == ".") return fail(rules.badName);
  out = {std::move(fileName), std::move(data)};
  return {};
}

// The success message and MIME type are the caller's constants; the answer's own content type
// isn't consulted.
CertificateExportResult exportFile(const Client& client, const Ctx& ctx, const std::string& policy,
                                   const ExportRules& rules, const char* message, const char* mimeType) {
  CertificateExportResult result;
  ExportedFile file;
  // The callback leaves the download in `file`, which is read only once withControl has reported
  // success.
  auto done = client.withControl(
      ctx, policy, [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
        return fetchFile(ctx, http, base, token, rules, file);
      });
  if (!done) {
    detail::setFailure(result, done.error());
    return result;
  }
  result.ok = true;
  result.message = message;
  result.fileName = std::move(file.fileName);
  result.mimeType = mimeType;
  result.dataBase64 = base64Std(file.data);
  return result;
}

CertificateResult certificateCall(const Client& client, const Ctx& ctx, const std::string& policy, const char* method,
                                  const std::string& path, bool unlimited) {
  CertificateResult result;
  CertificateAnswer answer;
  auto done = client.withControl(
      ctx, policy, [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
        // Has to come before the request is sent. The actions ask for this; the status query keeps
        // the client's usual limit.
        if (unlimited) detail::liftTimeLimit(http);
        return requestRecord(ctx, http, method, base + path, token, std::nullopt, answer);
      });
  if (!done) {
    detail::setFailure(result, done.error());
    return result;
  }
  result.ok = true;
  result.message = std::move(answer.message);
  result.status = std::move(answer.status);
  return result;
}

}  // namespace

CertificateResult Client::GetCertificateStatus(const Ctx& ctx, const std::string& policy) const {
  return certificateCall(*this, ctx, policy, "GET", "/v1/cert/status", false);
}

CertificateResult Client::CertificateAction(const Ctx& ctx, const std::string& policy,
                                            const std::string& action) const {
  // The action becomes part of the request path, so it must be one of these three words. Anything
  // else is answered here, without contacting the service.
  if (action != "install" && action != "remove" && action != "reset") {
    CertificateResult result;
    result.errorCode = errc::CertificateActionInvalid;
    result.message = "证书操作无效";
    return result;
  }
  return certificateCall(*this, ctx, policy, "POST", "/v1/cert/" + action, true);
}

CertificateExportResult Client::ExportRootCertificate(const Ctx& ctx, const std::string& policy) const {
  // The last two flags refuse an empty certificate and a missing file name.
  static constexpr ExportRules rules{
      "GET", "/v1/cert/export", kCertificateLimit, "根证书文件名无效", "根证书内容为空或超过 64 KiB 上限", false, true};
  return exportFile(*this, ctx, policy, rules, "根证书已准备好", "application/x-pem-file");
}

DiagnosticsBundle Client::ExportDiagnostics(const Ctx& ctx, const std::string& policy) const {
  // Here the flags are the other way round: an empty bundle is accepted, and without a file name
  // in the answer the result carries ".".
  static constexpr ExportRules rules{
      "POST", "/v1/diagnostics/export", kDiagnosticsLimit, "诊断包文件名无效", "诊断包超过 20 MiB 上限", true, false};
  return exportFile(*this, ctx, policy, rules, "诊断包已生成", "application/zip");
}

}  // namespace nbr::backendclient
