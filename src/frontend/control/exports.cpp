// Saving the daemon's root certificate and diagnostics bundle through the save dialog, and the
// about page's links.

#include "frontend/control/exports.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "common/base64.h"
#include "common/files.h"
#include "frontend/control/about_links.h"
#include "frontend/control/control_service.h"
#include "frontend/paths_unavailable.h"

namespace nbr::frontend {

namespace bc = backendclient;

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kAboutLinks = {{
    {"author", "https://www.harrowfen.com/"},
    {"donate", "https://www.harrowfen.com/donate/"},
    {"release", "https://www.harrowfen.com/nimbarra-v15/"},
    {"port-help", "https://www.harrowfen.com/kb/free-ports-80-443/"},
    {"nbr-shell", "https://www.harrowfen.com/nbr-shell/"},
    {"caddy", "https://caddyserver.com/"},
    {"windivert", "https://reqrypt.org/windivert.html"},
}};

// Standard alphabet with padding, as the daemon sends it.
common::Result<std::string> decodeStandardBase64(std::string_view text) {
  // Padded base64 comes in groups of four characters, so any other length is refused before the
  // padding is looked at.
  if (text.size() % 4 != 0) return common::fail("bad length");
  // At most two '=' count as padding: "QUI=" leaves "QUI" and "QQ==" leaves "QQ". With "Q===" the
  // third one stays in the body and is refused by the loop below.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string body(text.substr(0, text.size() - pad));
  // The decoder called below takes the URL alphabet without padding, so '+' and '/' are
  // translated. '-' and '_' are refused first, otherwise text in the URL alphabet would pass as
  // standard.
  for (char& c : body) {
    if (c == '-' || c == '_' || c == '=') return common::fail("illegal base64 data");
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return common::decodeBase64RawURL(body);
}

// Turns an answer into a failure but keeps its other fields, such as the file name. The data is
// dropped so that a failed answer carries no payload. Both exports use it.
bc::CertificateExportResult failed(bc::CertificateExportResult r, std::string code, std::string message) {
  r.ok = false;
  r.errorCode = std::move(code);
  r.message = std::move(message);
  r.dataBase64.clear();
  return r;
}

}  // namespace

// The caller passes a key, not an address, so only addresses from the table can be opened; an
// unknown key gives nullopt.
std::optional<std::string> aboutLinkAddress(std::string_view key) {
  for (const auto& [k, address] : kAboutLinks)
    if (k == key) return std::string(address);
  return std::nullopt;
}

DirectoryActionResult ControlService::OpenAboutLink(const std::string& key) {
  DirectoryActionResult r;
  auto address = aboutLinkAddress(key);
  if (!address) {
    r.errorCode = "about_link_invalid";
    r.message = "未知的关于页链接";
    return r;
  }
  std::function<common::Status(const std::string&)> open;
  {
    // The hook is copied under the lock and called after it is released, so a slow browser start
    // does not hold up other users of the hooks.
    std::lock_guard lock(hooksMu_);
    open = hooks_.openURL;
  }
  if (!open) {
    r.errorCode = "browser_unavailable";
    r.message = "系统浏览器不可用";
    return r;
  }
  if (auto opened = open(*address); !opened) {
    r.errorCode = "browser_open_failed";
    r.message = opened.error().text();
    return r;
  }
  r.success = true;
  r.message = "已打开系统浏览器";
  return r;
}

bc::CertificateExportResult saveCertificateExport(bc::CertificateExportResult r, const SaveFile& save) {
  // A failed or empty answer goes back untouched, with the error it came with.
  if (!r.ok || r.dataBase64.empty() || !save) return r;
  auto bytes = decodeStandardBase64(r.dataBase64);
  if (!bytes) return failed(std::move(r), "certificate_export_decode_failed", "根证书导出数据无效");
  auto path = save(r.fileName, *bytes);
  if (!path) return failed(std::move(r), "certificate_export_save_failed", "无法保存根证书：" + path.error().text());
  r.dataBase64.clear();
  // Cancelling is not a failure: ok stays true and cancelled is set, while savedPath is not filled
  // in.
  if (path->empty()) {
    r.message = "已取消导出根证书";
    r.cancelled = true;
    return r;
  }
  r.message = "根证书已保存到 " + *path;
  r.savedPath = *path;
  return r;
}

bc::DiagnosticsBundle saveDiagnosticsExport(bc::DiagnosticsBundle r, const SaveFile& save) {
  if (!r.ok || r.dataBase64.empty()) return r;
  // Unlike the certificate export, a missing hook is an error here, and failed() also removes the
  // data.
  if (!save) return failed(std::move(r), "diagnostics_export_save_unavailable", "当前界面无法保存日志");
  auto bytes = decodeStandardBase64(r.dataBase64);
  if (!bytes) return failed(std::move(r), "diagnostics_export_decode_failed", "日志导出数据无效");
  auto path = save(r.fileName, *bytes);
  if (!path) return failed(std::move(r), "diagnostics_export_save_failed", "无法保存日志：" + path.error().text());
  r.dataBase64.clear();
  if (path->empty()) {
    r.message = "已取消导出日志";
    r.cancelled = true;
    return r;
  }
  std::string absolute = *path;
  // An empty path has already returned above, so front() is valid. With the working directory
  // "/home/u", the relative path "logs/a.zip" becomes "/home/u/logs/a.zip".
  if (absolute.front() != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
      return failed(std::move(r), "diagnostics_export_path_failed",
                    "无法确认日志保存路径：" + common::Error::fromErrno(errno, "getcwd").text());
    absolute = std::string(cwd) + "/" + absolute;
  }
  absolute = common::cleanPath(absolute);
  r.message = "日志已导出：" + absolute;
  r.savedPath = absolute;
  return r;
}

bc::CertificateExportResult ControlService::ExportRootCertificate(const Policy& policy) {
  if (initErr_) return pathsUnavailable<bc::CertificateExportResult>();
  auto ctx = callContext(deadlines_.status);
  bc::CertificateExportResult r = client_.ExportRootCertificate(ctx, policy);
  // The call's context ends before the save hook runs, so the time a user spends in the dialog
  // does not count against the deadline.
  ctx->cancel();
  SaveFile save;
  {
    std::lock_guard lock(hooksMu_);
    save = hooks_.saveCertificate;
  }
  return saveCertificateExport(std::move(r), save);
}

bc::DiagnosticsBundle ControlService::ExportDiagnostics(const Policy& policy) {
  if (initErr_) return pathsUnavailable<bc::DiagnosticsBundle>();
  // Collecting diagnostics has a deadline of its own, separate from the status deadline used for
  // the certificate.
  auto ctx = callContext(deadlines_.exportDiagnostics);
  bc::DiagnosticsBundle r = client_.ExportDiagnostics(ctx, policy);
  ctx->cancel();
  SaveFile save;
  {
    std::lock_guard lock(hooksMu_);
    save = hooks_.saveDiagnostics;
  }
  return saveDiagnosticsExport(std::move(r), save);
}

}  // namespace nbr::frontend
