// Rule catalog and user files against the simulated daemon.

#include <gtest/gtest.h>

#include "backendclient/api_error.h"
#include "sim_fixture.h"

namespace nbr::backendclient {
namespace {

using nbr::testing::SimDaemonTest;

// SimDaemonTest starts a fresh daemon in SetUp, so journal entries, staged rules and revisions
// made by one test do not reach the next.
class RulesTest : public SimDaemonTest {
 protected:
  Ctx ctx() const { return common::Context::background(); }
  // Adds one for an entry where both the method and the whole target match; the comparisons bind
  // tighter than &&, and the bool adds 0 or 1. The transport is not looked at, so a request
  // repeated over the second transport counts twice.
  size_t count(const std::string& method, const std::string& target) const {
    size_t n = 0;
    for (const auto& e : daemon_->journal()) n += e.method == method && e.target == target;
    return n;
  }
};

TEST_F(RulesTest, CatalogListing) {
  RulesResult rules = client().GetRules(ctx(), "auto");
  ASSERT_TRUE(rules.ok) << rules.message;
  EXPECT_FALSE(rules.message.empty());
  ASSERT_TRUE(rules.rules);
  EXPECT_FALSE(rules.rules->empty());
  EXPECT_GT(rules.revision, 0u);
  EXPECT_TRUE(client().ReloadRules(ctx(), "auto").ok);
}

TEST_F(RulesTest, SavingTheSelectionChecksTheRevisionBeforeWriting) {
  RulesResult before = client().GetRules(ctx(), "auto");
  ASSERT_TRUE(before.ok);
  // Drops the request made by GetRules above, so the counts below cover the refused save alone.
  daemon_->clearJournal();

  // One below the revision just read plays a client whose copy is out of date. The two counts
  // below prove that the refusal comes before a PATCH is sent and that TCP is not tried after it.
  RulesResult stale = client().UpdateRules(ctx(), "auto", before.revision - 1, {"a"}, {});
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(stale.errorCode, "config_revision_conflict");
  EXPECT_EQ(stale.message, "规则配置已被其他客户端修改，请重新加载");
  EXPECT_EQ(count("PATCH", "/v1/config"), 0u);
  EXPECT_EQ(requestsOver("tcp"), 0u);  // a conflict found locally is final

  daemon_->clearJournal();
  RulesResult saved = client().UpdateRules(ctx(), "auto", before.revision, {}, {});
  ASSERT_TRUE(saved.ok) << saved.message;
  EXPECT_EQ(saved.message, "规则选择已保存；运行中的服务需要重载后生效");
  EXPECT_GT(saved.revision, before.revision);
  common::Json written;
  // Keeps the body of the last PATCH in the journal. It has to carry the revision the caller
  // passed in, not the one the save produces.
  for (const auto& e : daemon_->journal()) {
    if (e.method == "PATCH") written = common::Json::parse(e.body);
  }
  EXPECT_EQ(written["revision"], before.revision);
  EXPECT_TRUE(written["settings"]["rules"]["enabled"].is_null());
  EXPECT_TRUE(written["settings"]["rules"]["quicEnabled"].is_null());
}

TEST_F(RulesTest, CatalogUpdateMessages) {
  struct Case {
    const char* outcome;
    bool compatible;
    // Just the start of the text, since a version number may follow that is known only from the
    // reply.
    std::string prefix;
  };
  const Case cases[] = {
      {"up_to_date", true, "当前已是最新规则"},
      {"staged", true, "规则 "},
      {"already_staged", true, "规则 "},
      {"staged", false, "规则文件未通过运行预检，已保留供查看"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.outcome) + (c.compatible ? "" : " incompatible"));
    daemon_->setRuleUpdate(c.outcome, c.compatible);
    RuleUpdateResult r = client().UpdateRuleCatalog(ctx(), "auto");
    ASSERT_TRUE(r.ok) << r.message;
    // rfind with position 0 can match at the very start alone, so it returns 0 for a text with
    // this prefix and npos for any other.
    EXPECT_EQ(r.message.rfind(c.prefix, 0), 0u) << r.message;
    // Both conditions are needed: the last row also has the outcome "staged" but is incompatible
    // and gets another message.
    if (std::string(c.outcome) == "staged" && c.compatible) {
      EXPECT_EQ(r.message, "规则 " + r.update.version + " 已安全暂存，等待确认应用");
    }
  }
  RuleLifecycleResult status = client().GetRuleUpdateStatus(ctx(), "auto");
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.message, "规则版本状态已同步");
}

TEST_F(RulesTest, ActivationKeyIsFixedAcrossTransportsAndNewPerCall) {
  // A candidate has to be staged first, because its digest goes into the activation request and
  // into the key.
  daemon_->setRuleUpdate("staged", true);
  RuleUpdateResult staged = client().UpdateRuleCatalog(ctx(), "auto");
  ASSERT_TRUE(staged.ok);
  RulesResult rules = client().GetRules(ctx(), "auto");

  // The first activation answer on the Unix socket comes back as text/html, which the client does
  // not accept, so it sends the request again. With times at 1 the fault is then used up.
  simdaemon::Fault wrongType = fault("/v1/rules/update/activate", "unix");
  wrongType.contentType = "text/html";
  wrongType.times = 1;
  daemon_->addFault(wrongType);
  // Cleared after the staging and listing calls, just before the activation whose requests are
  // collected below.
  daemon_->clearJournal();
  RuleActivationResult activated = client().ActivateRuleCatalog(ctx(), "auto", rules.revision, staged.update.sha256);
  ASSERT_TRUE(activated.ok) << activated.message;
  EXPECT_EQ(activated.message, "规则 " + activated.active.version + " 已应用");

  std::vector<std::string> keys;
  for (const auto& e : daemon_->journal()) {
    if (e.target == "/v1/rules/update/activate") keys.push_back(common::Json::parse(e.body)["idempotencyKey"]);
  }
  // Two entries are the failed try and its repeat. They must share one key, so that the daemon can
  // recognise the second as the same activation and not a new one.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], keys[1]);
  // With revision 7 and a digest beginning 0123456789ab the key has to start with
  // "rules-activate-7-0123456789ab-"; what follows the last dash is left unchecked.
  EXPECT_EQ(keys[0].rfind(
                "rules-activate-" + std::to_string(rules.revision) + "-" + staged.update.sha256.substr(0, 12) + "-", 0),
            0u);

  // Whether the rollback succeeds does not matter here, just the key it sends. If no such request
  // was recorded, rollbackKey stays empty and the prefix check fails.
  RuleActivationResult rolledBack = client().RollbackRuleCatalog(ctx(), "auto", rules.revision, staged.update.sha256);
  std::string rollbackKey;
  for (const auto& e : daemon_->journal()) {
    if (e.target == "/v1/rules/update/rollback") rollbackKey = common::Json::parse(e.body)["idempotencyKey"];
  }
  EXPECT_EQ(rollbackKey.rfind("rules-rollback-", 0), 0u);
  (void)rolledBack;
}

TEST_F(RulesTest, UserFilesSlotsContentImportAndConflict) {
  // The empty name and the upper-case one are refused like "pac", with an error code and not with
  // empty content.
  for (const char* slot : {"pac", "", "PAC_USER"}) {
    EXPECT_EQ(client().GetUserFileContent(ctx(), "auto", slot).errorCode, "user_file_invalid") << slot;
  }
  EXPECT_EQ(client().ImportUserFile(ctx(), "auto", "pac", "x", "y", "z").message, "用户文件槽位无效");

  UserFileContentResult loaded = client().GetUserFileContent(ctx(), "auto", "dns_hosts");
  ASSERT_TRUE(loaded.ok) << loaded.message;
  EXPECT_EQ(loaded.message, "用户文件已加载");

  UserFilePreviewResult preview =
      client().PreviewUserFile(ctx(), "auto", "dns_hosts", "hosts.txt", "1.2.3.4 a.example\n");
  ASSERT_TRUE(preview.ok) << preview.message;
  EXPECT_EQ(preview.preview.slot, "dns_hosts");

  struct Case {
    const char* state;
    const char* message;
    std::string want;
  };
  // The want column is the whole message. A pending apply puts the daemon's own text after the
  // colon, or nothing when that text is empty; "queued" shows that a state without wording of its
  // own falls back to the plain saved message.
  const Case cases[] = {
      {"stored", "", "用户文件已保存，对应功能启动时生效"},
      {"applied", "", "用户文件已保存并热应用"},
      {"pending_runtime_apply", "", "用户文件已保存，但运行时尚未应用："},
      {"pending_runtime_apply", "重启后生效", "用户文件已保存，但运行时尚未应用：重启后生效"},
      {"queued", "", "用户文件已保存"},
  };
  // Every import names the digest of the content it expects to replace. The loop takes the new
  // digest from each reply, or the second import would already be a conflict.
  std::string sha = loaded.file.status.sha256;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    daemon_->setUserFileRuntime(c.state, c.message);
    UserFileImportResult imported = client().ImportUserFile(ctx(), "auto", "dns_hosts", "hosts.txt",
                                                            "10.0.0." + std::to_string(++n) + " b.example\n", sha);
    ASSERT_TRUE(imported.ok) << imported.message;
    EXPECT_EQ(imported.message, c.want);
    sha = imported.status.sha256;
  }

  // The digest from the first load is five imports old by now. The refusal must report the digest
  // of the last accepted import, which also shows that "x\n" was not stored.
  UserFileImportResult conflict =
      client().ImportUserFile(ctx(), "auto", "dns_hosts", "hosts.txt", "x\n", loaded.file.status.sha256);
  EXPECT_FALSE(conflict.ok);
  EXPECT_TRUE(conflict.conflict);
  EXPECT_EQ(conflict.errorCode, "user_file_conflict");
  EXPECT_EQ(conflict.status.sha256, sha);
}

}  // namespace
}  // namespace nbr::backendclient
