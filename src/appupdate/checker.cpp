/*
 * Fetches the release manifest, compares its version with the running one and reports the outcome
 * as a status with a message for the page. Check drives the work through fetch, and a refusal
 * there becomes an error code in the result. NewChecker fills in the defaults and gives the HTTP
 * client the same proxy policy that SetUseProxyEnvironment changes later.
 */
#include "appupdate/checker.h"

#include <fmt/format.h>

#include "appupdate/official_url.h"
#include "appupdate/text.h"
#include "appupdate/version.h"
#include "common/error_codes.h"
#include "proxyenv/redact.h"

namespace nbr::appupdate {
namespace {

using common::fail;

// Chosen at compile time; every target other than 64-bit ARM reports amd64.
constexpr std::string_view buildArch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

}  // namespace

std::string defaultManifestURL() { return fmt::format("https://{}{}", updateHost(), DefaultManifestPath); }

std::shared_ptr<Checker> NewChecker(std::string_view currentVersion) {
  auto c = std::make_shared<Checker>();
  c->CurrentVersion = std::string(trimSpace(currentVersion));
  c->Platform = "linux";
  c->Arch = std::string(buildArch());
  c->ManifestURL = defaultManifestURL();
  c->proxyPolicy = std::make_shared<proxyenv::Policy>();
  c->Client = proxyenv::NewHTTPClient(c->proxyPolicy, CheckTimeout);
  return c;
}

void Checker::SetUseProxyEnvironment(bool use) {
  // A Checker built without NewChecker may have no policy, and then the call changes nothing.
  if (proxyPolicy) proxyPolicy->Set(use);
}

common::Result<Manifest> Checker::fetch(const common::ContextPtr& ctx) const {
  if (trimSpace(CurrentVersion).empty()) return fail("当前版本为空");
  std::string url(trimSpace(ManifestURL.empty() ? defaultManifestURL() : ManifestURL));
  // Comes before the request, so an address that fails validation is not contacted.
  TRY(validateOfficialURL(url, ReleasePathPrefix));
  // A copy, because fetch is const: the fallback policy and timeout last for this call only.
  proxyenv::HTTPClient client = Client;
  if (!client.policy) {
    client.policy = std::make_shared<proxyenv::Policy>();
    client.timeout = CheckTimeout;
  }
  proxyenv::HTTPResponse response = TRY(client.Get(ctx, url, ManifestReadLimit));
  if (response.statusCode < 200 || response.statusCode > 299) return fail("HTTP " + response.status);
  // A body exactly at the limit is refused too, as it may have been cut there.
  if (response.body.empty() || response.body.size() >= ManifestReadLimit) return fail("版本文件为空或超过大小限制");
  return ParseManifest(response.body);
}

CheckResult Checker::Check(const common::ContextPtr& ctx) const {
  CheckResult r;
  Status& s = r.status;
  s.currentVersion = CurrentVersion;
  s.platform = Platform;
  s.arch = Arch;
  auto manifest = fetch(ctx);
  if (!manifest) {
    s.errorCode = errc::UpdateManifestUnavailable;
    // The transfer's text may name the proxy; no credential of it reaches the page.
    s.message = "检查更新失败：" + proxyenv::redactCredentials(manifest.error().text());
    return r;
  }
  s.latestVersion = manifest->Version;
  s.releaseUrl = manifest->ReleaseURL;
  auto found = manifest->Packages.find(platformKey(Platform, Arch));
  bool hasPackage = found != manifest->Packages.end();
  // A download address is offered only with a hash and a positive size to check it against.
  bool complete = hasPackage && !found->second.SHA256.empty() && found->second.Size > 0;
  if (complete) s.downloadUrl = found->second.URL;
  auto order = compareVersions(manifest->Version, CurrentVersion);
  if (!order) {
    s.errorCode = errc::UpdateVersionInvalid;
    s.message = "版本信息无效：" + order.error().text();
  } else {
    s.success = true;
    s.available = *order > 0;
    // Tested first, so a missing package is reported even when the version is not newer.
    if (!hasPackage) {
      s.message = fmt::format("版本 {} 已发布，但当前 {}/{} 安装包尚未提供", manifest->Version, Platform, Arch);
    } else if (!s.available) {
      s.message = "当前已是最新版本 " + CurrentVersion;
    } else if (!complete) {
      s.message = fmt::format("发现版本 {}，但当前平台安装包的下载校验信息尚未发布", manifest->Version);
    } else {
      s.message = fmt::format("发现新版本 {}，可下载更新包并手动安装", manifest->Version);
    }
  }
  // Must precede the move below, because `found` points into the manifest.
  if (hasPackage) r.package = found->second;
  r.manifest = std::move(*manifest);
  return r;
}

}  // namespace nbr::appupdate
