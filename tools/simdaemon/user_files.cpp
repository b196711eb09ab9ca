/*
 * Keeps the user files in memory and answers requests about them with ready-made replies. Imported
 * text passes through normalize(), which cleans the lines, counts entries and collects warnings;
 * preview() reports that result without storing it, and import() stores it once the caller's hash
 * matches the current content. A client would normally read the hash from content() or preview()
 * and send it back with import(). Status is computed afresh from the stored text each time, so
 * counts and hash cannot drift from it.
 */
#include "user_files.h"

#include "wire_text.h"

namespace nbr::simdaemon {

using Json = nlohmann::ordered_json;

namespace {

// The largest content accepted for one file.
constexpr size_t kContentLimit = 1024 * 1024;

struct Normalized {
  std::string text;
  int64_t entries = 0;
  int64_t ignored = 0;
  std::vector<std::string> normalizations;
  std::vector<std::string> warnings;
};

// Line endings become "\n", trailing blanks go, the file ends with a newline; comment and blank
// lines are kept but not counted; a line with a space in the wrong place is ignored with a warning.
Normalized normalize(const std::string& slot, const std::string& content) {
  Normalized n;
  bool hadCR = content.find('\r') != std::string::npos;
  bool trimmed = false;
  size_t pos = 0;
  int lineNo = 0;
  // Content that ends in a newline yields no extra empty line, and a last line without one gains
  // it: "a\r\nb" becomes "a\nb\n". Empty content stays empty.
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    // Removes every carriage return, not just one at the end, and does so before the blank check
    // so that CRLF is not reported as trailing blanks.
    std::erase(line, '\r');
    size_t last = line.find_last_not_of(" \t");
    // For an empty line npos + 1 wraps to 0 and equals the size, so it does not count as trimmed;
    // a line of blanks only does.
    if (last + 1 != line.size()) trimmed = true;
    line.erase(last == std::string::npos ? 0 : last + 1);
    // Appended before the format check, so an ignored line stays in the stored text and is counted
    // as ignored again whenever the status is computed.
    n.text += line + "\n";
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    bool hosts = slot == "dns_hosts";
    bool hasSpace = line.find_first_of(" \t") != std::string::npos;
    // A hosts line needs a blank between address and name, while a line in the other slots must
    // have none. "example.org" is therefore an entry in pac_user but ignored in dns_hosts.
    if (hosts != hasSpace) {
      ++n.ignored;
      n.warnings.push_back("第 " + std::to_string(lineNo) + " 行格式无效，已忽略");
      continue;
    }
    ++n.entries;
  }
  if (hadCR) n.normalizations.push_back("换行符已统一为 LF");
  if (trimmed) n.normalizations.push_back("已去除行尾空白");
  return n;
}

}  // namespace

// Every slot that validSlot() accepts needs an entry here, even for a file that does not exist
// yet, because the other methods look it up with at(), which throws on a missing key.
UserFiles::UserFiles() {
  files_["pac_user"] = File{"user.pac.txt", true, "# 自定义 PAC 域名\nexample.org\n"};
  files_["dns_hosts"] = File{"hosts.txt", true, "# 自定义 hosts\n140.82.112.3 github.com\n"};
  files_["dns_blacklist"] = File{"blacklist.txt", false, ""};
}

bool UserFiles::validSlot(const std::string& slot) {
  return slot == "pac_user" || slot == "dns_hosts" || slot == "dns_blacklist";
}

// Callers check the slot first. Size and hash cover the stored bytes, while the counts come from
// normalizing them again.
Json UserFiles::statusJson(const std::string& slot) const {
  const File& f = files_.at(slot);
  Normalized n = normalize(slot, f.content);
  return Json{{"slot", slot},
              {"fileName", f.fileName},
              {"exists", f.exists},
              {"size", static_cast<int64_t>(f.content.size())},
              {"sha256", f.exists ? sha256Hex(f.content) : ""},
              {"entryCount", n.entries},
              {"ignored", n.ignored}};
}

Reply UserFiles::content(const std::string& slot) const {
  if (!validSlot(slot)) return errorReply(404, "user_file_invalid", "用户文件槽位无效");
  return jsonReply(200, Json{{"file", Json{{"status", statusJson(slot)}, {"content", files_.at(slot).content}}}});
}

namespace {

// The `content` and `sourceName` members of an import body, or an error reply.
std::optional<Reply> checkBody(const Json& body, std::string& content, std::string& sourceName) {
  // The object test has to come first, as the lookups after it rely on it.
  if (!body.is_object() || !body.contains("content") || !body["content"].is_string())
    return errorReply(400, "invalid_request", "请求缺少文件内容", Json{{"field", "content"}});
  content = body["content"].get<std::string>();
  // Measures the raw bytes before normalizing; exactly 1048576 bytes still pass.
  if (content.size() > kContentLimit) return errorReply(413, "user_file_too_large", "用户文件超过 1 MiB 上限");
  // The name is optional: when it is missing or not a string, the caller's value is left as it
  // was.
  if (body.contains("sourceName") && body["sourceName"].is_string()) sourceName = body["sourceName"].get<std::string>();
  return std::nullopt;
}

}  // namespace

Reply UserFiles::preview(const std::string& slot, const Json& body) const {
  if (!validSlot(slot)) return errorReply(404, "user_file_invalid", "用户文件槽位无效");
  std::string content, sourceName;
  if (auto bad = checkBody(body, content, sourceName)) return *bad;
  Normalized n = normalize(slot, content);
  // "target" describes the file as it is now, while the counts beside it describe the proposed
  // content. Its hash is what a following import has to send as expectedTargetSHA256.
  return jsonReply(200, Json{{"preview", Json{{"slot", slot},
                                              {"sourceName", sourceName},
                                              {"target", statusJson(slot)},
                                              {"entryCount", n.entries},
                                              {"ignored", n.ignored},
                                              {"normalized", !n.normalizations.empty()},
                                              {"normalizations", n.normalizations},
                                              {"warnings", n.warnings}}}});
}

Reply UserFiles::import(const std::string& slot, const Json& body, bool engineRunning) {
  if (!validSlot(slot)) return errorReply(404, "user_file_invalid", "用户文件槽位无效");
  std::string content, sourceName;
  if (auto bad = checkBody(body, content, sourceName)) return *bad;
  std::string expected;
  if (body.contains("expectedTargetSHA256") && body["expectedTargetSHA256"].is_string())
    expected = body["expectedTargetSHA256"].get<std::string>();
  Json current = statusJson(slot);
  // Nothing has been changed at this point, so a conflict leaves the file intact; the reply
  // carries the current status so that the client can reload and try again.
  if (expected != current["sha256"].get<std::string>())
    return errorReply(409, "user_file_conflict", "用户文件已被其他程序修改，请重新加载",
                      Json{{"currentUserFile", current}});

  Normalized n = normalize(slot, content);
  File& f = files_.at(slot);
  // Taken from the status computed before the write, since the old content is gone after the next
  // lines.
  std::string previous = current["sha256"].get<std::string>();
  f.content = n.text;
  f.exists = true;
  // Computed again after the write, so targetSHA256 covers the normalized text while sourceSHA256
  // covers the bytes as received. Importing "a\r\n" hashes 3 bytes for the source and 2 for the
  // target.
  Json status = statusJson(slot);
  Json report{{"schemaVersion", 1},
              {"id", "import-" + std::to_string(++imports_)},
              {"slot", slot},
              {"sourceName", sourceName},
              {"sourceSHA256", sha256Hex(content)},
              {"previousTargetSHA256", previous},
              {"targetSHA256", status["sha256"]},
              {"importedAt", nowText()},
              {"entryCount", n.entries},
              {"ignored", n.ignored},
              {"normalizations", n.normalizations},
              {"warnings", n.warnings}};
  // A forced state wins over engineRunning. It affects the reply only; the content has been stored
  // either way.
  std::string state = runtimeState_.empty() ? (engineRunning ? "applied" : "stored") : runtimeState_;
  Json runtime{{"state", state}, {"sha256", status["sha256"]}};
  if (!runtimeMessage_.empty()) runtime["message"] = runtimeMessage_;
  // The status can be moved here because the report and the runtime part already hold their own
  // copies of its hash.
  return jsonReply(200,
                   Json{{"status", std::move(status)}, {"report", std::move(report)}, {"runtime", std::move(runtime)}});
}

// State and message are replaced together and last until the next call. The message is sent
// whenever it is not empty, even with an automatic state.
void UserFiles::setRuntime(std::string state, std::string message) {
  runtimeState_ = std::move(state);
  runtimeMessage_ = std::move(message);
}

}  // namespace nbr::simdaemon
