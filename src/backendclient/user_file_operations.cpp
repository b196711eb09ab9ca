/*
 * Previews, reads and imports user files through the control interface, each file being addressed
 * by a slot name. The three operations share one course: refuse an unknown slot before any
 * request, send the request inside withControl, decode into a local answer record, then move its
 * parts into the result. Errors do not leave as a Status; they are written into the result, whose
 * ok is set only at the end of the successful path. Import alone treats one failure specially, the
 * conflict with the file currently stored.
 */
#include "backendclient/operation_support.h"
#include "common/error_codes.h"

namespace nbr::backendclient {

using common::fieldList;
using common::Json;
using common::jsonField;
using transports::HttpClient;

namespace {

// The match is exact and case-sensitive. An accepted slot is pasted into the request path as it
// stands, so a name added here must need no URL escaping.
bool isUserFileSlot(const std::string& slot) {
  return slot == "pac_user" || slot == "dns_hosts" || slot == "dns_blacklist";
}

// Returns true when the caller has to stop: "PAC_USER" fills in the error and gives true,
// "pac_user" gives false and leaves result alone. It fits any result type that has errorCode and
// message.
template <typename R>
bool refuseSlot(const std::string& slot, R& result) {
  if (isUserFileSlot(slot)) return false;
  result.errorCode = errc::UserFileInvalid;
  result.message = "用户文件槽位无效";
  return true;
}

// Filled by position, with content first. ImportBody starts with sourceName instead, and since the
// members are all strings the compiler will not notice a swap.
struct PreviewBody {
  std::string content;
  std::string sourceName;
  static constexpr auto jsonFields() {
    return fieldList(jsonField("content", &PreviewBody::content), jsonField("sourceName", &PreviewBody::sourceName));
  }
};
NBR_JSON_RECORD(PreviewBody)

struct PreviewAnswer {
  // The answer nests its payload under the key "preview", so this wrapper is what gets decoded;
  // ContentAnswer does the same with "file".
  UserFilePreview preview;
  static constexpr auto jsonFields() { return fieldList(jsonField("preview", &PreviewAnswer::preview)); }
};
NBR_JSON_RECORD(PreviewAnswer)

struct ContentAnswer {
  UserFileContent file;
  static constexpr auto jsonFields() { return fieldList(jsonField("file", &ContentAnswer::file)); }
};
NBR_JSON_RECORD(ContentAnswer)

struct ImportBody {
  std::string sourceName;
  std::string content;
  // Sent just as the caller passed it; it is neither computed from content nor checked for form
  // here.
  std::string expectedTargetSHA256;
  static constexpr auto jsonFields() {
    using R = ImportBody;
    return fieldList(jsonField("sourceName", &R::sourceName), jsonField("content", &R::content),
                     jsonField("expectedTargetSHA256", &R::expectedTargetSHA256));
  }
};
NBR_JSON_RECORD(ImportBody)

struct ImportAnswer {
  UserFileStatus status;
  UserFileImportReport report;
  UserFileRuntimeApply runtime;
  static constexpr auto jsonFields() {
    using R = ImportAnswer;
    return fieldList(jsonField("status", &R::status), jsonField("report", &R::report),
                     jsonField("runtime", &R::runtime));
  }
};
NBR_JSON_RECORD(ImportAnswer)

std::string importMessage(const UserFileRuntimeApply& runtime) {
  // A state that matches none of the three still yields the plain "saved" text, because this runs
  // only after the import request succeeded. For a pending apply the runtime's own message is
  // appended as the reason.
  if (runtime.state == "stored") return "用户文件已保存，对应功能启动时生效";
  if (runtime.state == "applied") return "用户文件已保存并热应用";
  if (runtime.state == "pending_runtime_apply") return "用户文件已保存，但运行时尚未应用：" + runtime.message;
  return "用户文件已保存";
}

}  // namespace

UserFilePreviewResult Client::PreviewUserFile(const Ctx& ctx, const std::string& policy, const std::string& slot,
                                              const std::string& sourceName, const std::string& content) const {
  UserFilePreviewResult result;
  if (refuseSlot(slot, result)) return result;
  // Decoding goes into this local, not into result, so an answer that fails halfway leaves no
  // partial preview with the caller.
  PreviewAnswer answer;
  const Json body = toJson(PreviewBody{content, sourceName});
  auto done = withControl(ctx, policy,
                          [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
                            return requestRecord(ctx, http, "POST", base + "/v1/user-files/" + slot + "/import/preview",
                                                 token, body, answer);
                          });
  if (!done) {
    detail::setFailure(result, done.error());
    return result;
  }
  result.ok = true;
  result.message = "用户文件预览已生成，源文件未被修改";
  result.preview = std::move(answer.preview);
  return result;
}

UserFileContentResult Client::GetUserFileContent(const Ctx& ctx, const std::string& policy,
                                                 const std::string& slot) const {
  UserFileContentResult result;
  if (refuseSlot(slot, result)) return result;
  ContentAnswer answer;
  auto done = withControl(ctx, policy,
                          [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
                            // For the slot "dns_hosts" the path becomes
                            // /v1/user-files/dns_hosts/content; std::nullopt stands for a request
                            // without a body.
                            return requestRecord(ctx, http, "GET", base + "/v1/user-files/" + slot + "/content", token,
                                                 std::nullopt, answer);
                          });
  if (!done) {
    detail::setFailure(result, done.error());
    return result;
  }
  result.ok = true;
  result.message = "用户文件已加载";
  result.file = std::move(answer.file);
  return result;
}

UserFileImportResult Client::ImportUserFile(const Ctx& ctx, const std::string& policy, const std::string& slot,
                                            const std::string& sourceName, const std::string& content,
                                            const std::string& expectedTargetSHA256) const {
  UserFileImportResult result;
  if (refuseSlot(slot, result)) return result;
  ImportAnswer answer;
  const Json body = toJson(ImportBody{sourceName, content, expectedTargetSHA256});
  auto done = withControl(
      ctx, policy, [&](HttpClient& http, const std::string& base, const std::string& token) -> common::Status {
        // The import is a PUT on the slot itself, for example /v1/user-files/pac_user, with no
        // further path segment.
        return requestRecord(ctx, http, "PUT", base + "/v1/user-files/" + slot, token, body, answer);
      });
  if (!done) {
    detail::setFailure(result, done.error());
    // Runs after setFailure, so a conflict keeps its error details and gains the flag. The null
    // test must come first, as a failure need not hold an APIError.
    if (const APIError* api = done.error().find<APIError>(); api && api->Code == errc::UserFileConflict) {
      result.conflict = true;
      // The current file's status is optional in the error; without it the conflict is still
      // flagged and status keeps its default.
      if (api->CurrentUserFile) result.status = *api->CurrentUserFile;
    }
    return result;
  }
  result.ok = true;
  // Must precede the move of answer.runtime below, since the message is built from its state and
  // text.
  result.message = importMessage(answer.runtime);
  result.status = std::move(answer.status);
  result.report = std::move(answer.report);
  result.runtime = std::move(answer.runtime);
  return result;
}

}  // namespace nbr::backendclient
