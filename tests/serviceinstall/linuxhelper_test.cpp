/*
 * Checks the pieces of the privileged install helper one at a time, without running a whole
 * installation. Arguments are first parsed by shape and then validated against the requesting
 * user, and failures carry a kind that becomes an exit code and an error class. The remaining
 * tests cover user lookup, the choice of system tools, directory probes, atomic file writes and
 * the removal of old files. They work mostly on real files in temporary folders, and some checks
 * need root because they depend on file ownership.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "serviceinstall/linuxhelper/errors.h"
#include "serviceinstall/linuxhelper/install_files.h"
#include "serviceinstall/linuxhelper/installer.h"
#include "serviceinstall/linuxhelper/location_event.h"
#include "serviceinstall/linuxhelper/probes.h"
#include "serviceinstall/linuxhelper/request.h"
#include "serviceinstall/linuxhelper/system_tools.h"
#include "temp_dir.h"

namespace nbr::linuxhelper {
namespace {

using common::Error;
using nbr::testing::TempDir;

// The number of arguments depends on the action: install takes a location and optionally one more,
// restart and uninstall take just the uid, and transient takes exactly two paths after it. Names
// are case-sensitive, so Transient falls under the general rule and its four arguments are
// refused.
TEST(Arguments, Shapes) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    bool ok;
  } cases[] = {
      {{"install", "1000", "auto"}, true},
      {{"restart", "1000"}, true},
      {{"uninstall", "1000"}, true},
      {{"frob", "1000"}, true},  // shape is fine; validation refuses the action
      {{"install", "1000"}, false},
      {{"restart", "1000", "auto"}, false},
      {{"uninstall", "1000", ""}, false},
      {{"install"}, false},
      {{}, false},
      {{"install", "1", "auto", "/home/x/xdg"}, true},
      {{"restart", "1", "auto", "x"}, false},
      {{"install", "1", "auto", "x", "y"}, false},
      {{"transient", "1000", "/run/nbr/1000", "/home/ann/t"}, true},
      {{"transient", "1000", "/run/nbr/1000"}, false},
      {{"transient", "1000"}, false},
      {{"transient", "1000", "/run/nbr/1000", "/home/ann/t", "x"}, false},
      {{"Transient", "1000", "/run/nbr/1000", "/home/ann/t"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseArguments(c.args).has_value(), c.ok) << ::testing::PrintToString(c.args);
}

// Leaves the location empty and fills the two paths that the other requests in the table leave
// unset.
Request transient(const std::string& uid, const std::string& runtimeDir, const std::string& credential) {
  Request r{"transient", uid, ""};
  r.runtimeDir = runtimeDir;
  r.credentialPath = credential;
  return r;
}

// Rows with a bad uid give the requester the same text, so the uid check refuses them and not the
// comparison with the requester. A blank location counts as none for uninstall. For transient,
// runtimeDir must be exactly /run/nbr/ followed by the uid, with no trailing slash.
TEST(ValidateRequest, ChecksInOrder) {
  struct Case {
    Request request;
    std::string requester;
    std::string error;  // empty: valid
    // Refusals in this table end in 1, except the bad location mode, which carries a kind and
    // gives 22.
    int exit = 1;
  } cases[] = {
      {{"install", "1000", "auto"}, "1000", ""},
      {{"restart", "1000", ""}, "1000", ""},
      {{"uninstall", "1000", "  "}, "1000", ""},
      {{"Install", "1000", "auto"}, "1000", "服务动作无效"},
      {{"install", "0", "auto"}, "0", "目标 UID 无效"},
      {{"install", "-5", "auto"}, "-5", "目标 UID 无效"},
      {{"install", "10x", "auto"}, "10x", "目标 UID 无效"},
      {{"install", "1000", "auto"}, "1001", "目标 UID 与提权请求用户不一致"},
      {{"install", "1000", "auto"}, "", "目标 UID 与提权请求用户不一致"},
      {{"install", "1000", "AUTO"}, "1000", "Linux 后台服务安装位置无效: Linux 后台服务安装位置模式无效", 22},
      {{"restart", "1000", "auto"}, "1000", "当前服务动作不接受安装位置参数"},
      {transient("1000", "/run/nbr/1000", "/home/ann/.config/Nimbarra/control.token"), "1000", ""},
      {transient("1000", "/run/nbr/1000", "/home/ann/t"), "1001", "目标 UID 与提权请求用户不一致"},
      {transient("0", "/run/nbr/0", "/root/t"), "0", "目标 UID 无效"},
      {transient("1000", "/run/nbr/1001", "/home/ann/t"), "1000", "临时后端运行目录无效"},
      {transient("1000", "/run/nbr/1000/", "/home/ann/t"), "1000", "临时后端运行目录无效"},
      {transient("1000", "/tmp", "/home/ann/t"), "1000", "临时后端运行目录无效"},
      {transient("1000", "/run/nbr/1000", "home/ann/t"), "1000", "临时后端凭据文件路径无效"},
      {transient("1000", "/run/nbr/1000", ""), "1000", "临时后端凭据文件路径无效"},
      {transient("1000", "/run/nbr/1000", "/home/ann/../bob/t"), "1000", "临时后端凭据文件路径无效"},
      {transient("1000", "/run/nbr/1000", "/home/ann//t"), "1000", "临时后端凭据文件路径无效"},
      {transient("1000", "/run/nbr/1000", "/home/ann/t/"), "1000", "临时后端凭据文件路径无效"},
      {transient("1000", "/run/nbr/1000", "/home/ann/t\nx"), "1000", "临时后端凭据文件路径无效"},
      {transient("1000", "/run/nbr/1000", "/home/ann/" + std::string(4096, 'a')), "1000", "临时后端凭据文件路径无效"},
  };
  for (const Case& c : cases) {
    auto uid = ValidateRequest(c.request, c.requester);
    if (c.error.empty()) {
      ASSERT_TRUE(uid) << c.request.action << ": " << uid.error().text();
      EXPECT_EQ(*uid, 1000);
    } else {
      ASSERT_FALSE(uid) << c.error;
      EXPECT_EQ(uid.error().text(), c.error);
      EXPECT_EQ(exitCodeFor(uid.error()), c.exit) << c.error;
    }
  }
  // The first value wins when it is present, and the second is used when the first is empty.
  EXPECT_EQ(RequestingUID("1000", "1001"), "1000");
  EXPECT_EQ(RequestingUID("", "1001"), "1001");
}

// Root's daemon writes the token there: never outside the user's own home.
TEST(CheckCredentialPath, InsideTheHomeOnly) {
  // The home is compared by whole folder names: /home/annex/t starts with the text /home/ann but
  // lies outside it. The home folder itself is refused as a target, and so is a home of /, which
  // would contain the entire system.
  struct Case {
    std::string path;
    std::string home;
    bool ok;
  } cases[] = {
      {"/home/ann/.config/Nimbarra/control.token", "/home/ann", true},
      {"/home/ann/t", "/home/ann/", true},
      {"/home/ann", "/home/ann", false},
      {"/home/ann/", "/home/ann", false},
      {"/home/annex/t", "/home/ann", false},
      {"/home/ann/../bob/t", "/home/ann", false},
      {"/etc/shadow", "/home/ann", false},
      {"/etc/shadow", "/", false},
      {"/home/ann/t\x7f", "/home/ann", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bool(CheckCredentialPath(c.path, c.home)), c.ok) << c.path << " in " << c.home;
  EXPECT_EQ(CheckCredentialPath("/etc/shadow", "/home/ann").error().text(), "临时后端凭据文件路径无效");
}

// The exit code and the class follow the kind through wrap and join. Where two kinds are present
// the rollback failure wins: readiness alone gives 20, but joined with a rollback failure it gives
// 21, even though it comes first in the list. The class is coarser, so several kinds share the
// value other.
TEST(ErrorKinds, ExitCodeAndClassSurviveWrapping) {
  using K = InstallErrorKind;
  struct Case {
    Error error;
    int exit;
    std::string cls;
  } cases[] = {
      {Error::make("plain"), 1, "other"},
      {withKind(K::ReadinessFailed, "x").wrap("outer"), 20, "other"},
      {withKind(K::RollbackFailed, withKind(K::ReadinessFailed, "x")), 21, "rollback_failed"},
      {Error::join({withKind(K::ReadinessFailed, "a"), withKind(K::RollbackFailed, "b")}), 21, "rollback_failed"},
      {withKind(K::LocationInvalid, "x"), 22, "other"},
      {withKind(K::LocationUnavailable, "x").wrap("var-lib"), 23, "unavailable"},
      {withKind(K::LocationContextFailed, "x"), 24, "context_failed"},
      {withKind(K::LocationExecFailed, "x"), 25, "exec_failed"},
      {withKind(K::LocationCandidatesExhausted, "x"), 26, "other"},
      {withKind(K::MigrationFailed, "x"), 27, "migration_failed"},
      {withKind(K::MigrationRollbackFailed, "x"), 28, "rollback_failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exitCodeFor(c.error), c.exit) << c.error.text();
    EXPECT_EQ(errorClass(c.error), c.cls) << c.error.text();
  }
  EXPECT_EQ(withKind(K::ReadinessFailed, "等待").text(), "新控制服务未通过版本握手: 等待");
  EXPECT_TRUE(isLocationError(withKind(K::LocationExecFailed, "x").wrap("y")));
  // An invalid mode is a fault in the request, so it does not count as a failure of a location.
  EXPECT_FALSE(isLocationError(withKind(K::LocationInvalid, "x")));
}

TEST(LookupLocalUser, ReadsThePasswdFile) {
  TempDir dir;
  // Each malformed line has a uid of its own, so the loop below reaches them one by one: 1001 is a
  // NIS entry, 1002 has no home, 1003 has too few fields and 1004 has a group that is no number.
  // 4242 is not listed at all.
  auto passwd = dir.write("passwd",
                          "root:x:0:0:root:/root:/bin/bash\n"
                          "+nis::1001:1001::/nis:/bin/sh\n"
                          "ann:x:1000:1000:Ann,,,:/home/ann:/bin/bash\n"
                          "nohome:x:1002:1002:::/bin/sh\n"
                          "short:x:1003\n"
                          "badgroup:x:1004:g1::/home/b:/bin/sh\n");
  auto ann = LookupLocalUser(1000, passwd);
  ASSERT_TRUE(ann) << ann.error().text();
  EXPECT_EQ(ann->name, "ann");
  EXPECT_EQ(ann->home, "/home/ann");
  EXPECT_EQ(ann->gid, 1000);
  for (int64_t uid : {1001, 1002, 1003, 1004, 4242}) {
    auto u = LookupLocalUser(uid, passwd);
    ASSERT_FALSE(u) << uid;
    EXPECT_EQ(u.error().text(), "无法解析目标本地用户");
  }
  EXPECT_FALSE(LookupLocalUser(1000, dir / "missing"));
}

// getent's answer is taken only when it is exactly the one entry asked for.
TEST(ParseGetentPasswd, OneEntryForTheUid) {
  // The third row differs from the first just by its final newline, without which the entry may
  // have been cut short. Extra lines are refused even if the right entry is among them. A group id
  // that differs from the uid is fine, as the net row shows.
  struct Case {
    const char* output;
    const char* home;  // nullptr: refused
  } cases[] = {
      {"ann:x:1000:1000:Ann,,,:/home/ann:/bin/bash\n", "/home/ann"},
      {"net:*:1000:5000::/net/home/net:/bin/sh\n", "/net/home/net"},
      {"ann:x:1000:1000:Ann,,,:/home/ann:/bin/bash", nullptr},
      {"ann:x:1000:1000:Ann,,,:/home/ann:/bin/bash\nbob:x:1000:1000::/home/bob:/bin/sh\n", nullptr},
      {"warning: something\nann:x:1000:1000::/home/ann:/bin/sh\n", nullptr},
      {"bob:x:1001:1001::/home/bob:/bin/sh\n", nullptr},
      {"ann:x:1000:1000::/home/ann\n", nullptr},
      {"ann:x:1000:1000::/home/ann:/bin/sh:extra\n", nullptr},
      {"ann:x:1000:1000::home/ann:/bin/sh\n", nullptr},
      {"ann:x:1000:1000:::/bin/sh\n", nullptr},
      {"ann:x:1000:-1::/home/ann:/bin/sh\n", nullptr},
      {"+ann:x:1000:1000::/home/ann:/bin/sh\n", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto u = ParseGetentPasswd(c.output, 1000);
    if (c.home) {
      ASSERT_TRUE(u) << c.output << u.error().text();
      EXPECT_EQ(u->home, c.home);
      EXPECT_EQ(u->uid, 1000);
    } else {
      ASSERT_FALSE(u) << c.output;
      EXPECT_EQ(u.error().text(), "无法解析目标本地用户");
    }
  }
}

TEST(BoundedCommandDetail, TrimsFallsBackAndCutsByCharacter) {
  Error err = Error::make("exit status 1");
  EXPECT_EQ(BoundedCommandDetail("  out \n", &err), "out");
  // Output made of blanks says nothing, so the error's own text is used instead; with no error
  // either, the result is empty.
  EXPECT_EQ(BoundedCommandDetail(" \n", &err), "exit status 1");
  EXPECT_EQ(BoundedCommandDetail("", nullptr), "");
  std::string chinese;
  for (int i = 0; i < 601; ++i) chinese += "字";
  std::string cut = BoundedCommandDetail(chinese, nullptr);
  // The limit counts characters: 601 of three bytes each are cut to 600, which is 1800 bytes,
  // before the dots are added. Exactly 600 stay as they are.
  EXPECT_EQ(cut, chinese.substr(0, 600 * 3) + "...");
  std::string exact(600, 'a');
  EXPECT_EQ(BoundedCommandDetail(exact, nullptr), exact);
}

// Needs root: the good file belongs to whoever runs the test, and handing another file to uid 1000
// takes root as well.
TEST(TrustedCommand, OnlyRootOwnedRegularFilesWritableByNoOneElse) {
  TempDir dir;
  auto good = dir.write("good", "#!/bin/sh\n");
  chmod(good.c_str(), 0755);
  auto groupWritable = dir.write("gw", "x");
  chmod(groupWritable.c_str(), 0775);
  auto foreign = dir.write("foreign", "x");
  chmod(foreign.c_str(), 0755);
  ASSERT_EQ(chown(foreign.c_str(), 1000, 1000), 0);
  ASSERT_EQ(symlink(good.c_str(), (dir / "link").c_str()), 0);
  // The good file comes last, so the missing path, the link and the files with the wrong mode or
  // owner must each be passed over without ending the search.
  EXPECT_EQ(FindTrustedCommand({dir / "missing", dir / "link", groupWritable, foreign, good}), good);
  EXPECT_EQ(FindTrustedCommand({dir / "link", groupWritable, foreign}), "");
  EXPECT_EQ(FindTrustedCommand({dir.path()}), "");
}

TEST(RootOwnedPath, NamesTheFirstOffendingFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a/b");
  // Explicit modes clear a group write bit the umask may have left, so /tmp, the parent of the
  // scratch folder, is what the check has to name.
  chmod(dir.path().c_str(), 0755);
  chmod((dir / "a").c_str(), 0755);
  chmod((dir / "a/b").c_str(), 0755);
  // /tmp itself is writable by everyone.
  auto st = CheckRootOwnedPath(dir / "a/b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "目录允许非 root 修改: /tmp");
  EXPECT_TRUE(CheckRootOwnedPath("/usr/bin"));
  EXPECT_TRUE(CheckRootOwnedPath("/"));
  auto missing = CheckRootOwnedPath("/usr/nonexistent-nbr");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("检查目录 /usr/nonexistent-nbr: "));
}

TEST(WriteProbe, LeavesNothingBehind) {
  TempDir dir;
  EXPECT_TRUE(ProbeDirectoryWritable(dir.path()));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  auto missing = ProbeDirectoryWritable(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("目标目录不可写: "));
}

TEST(InstallRootProbe, RefusesRootsOutsideTheFixedSet) {
  auto st = ProbeInstallRoot("/tmp/x");
  ASSERT_FALSE(st);
  // A root outside the fixed set counts as an invalid location, exit 22, and not as an unavailable
  // one, exit 23.
  EXPECT_EQ(exitCodeFor(st.error()), 22);
  EXPECT_EQ(st.error().text(), "Linux 后台服务安装位置无效: 目标根目录不在固定允许集中");
}

TEST(SELinuxContext, SkippedWhenDisabledOrWithoutATrustedTool) {
  auto ctx = common::Context::background();
  // The path does not exist, so running the tool on it would fail; success shows that the step was
  // skipped.
  EXPECT_TRUE(RestoreSELinuxContext(ctx, "/nonexistent-nbr", "disabled"));
  // With enforcing, the step is skipped because no tool is found, so the next check has no meaning
  // on a machine that has restorecon.
  if (!FindTrustedCommand(RestoreconCandidates).empty()) GTEST_SKIP() << "restorecon is installed here";
  EXPECT_TRUE(RestoreSELinuxContext(ctx, "/nonexistent-nbr", "enforcing"));
}

TEST(LocationEvent, KeysInByteOrder) {
  auto plan = *installlocation::NewPlan("auto", "var-lib", "", "default_compatibility", "disabled", "15.0.9");
  EXPECT_EQ(
      EncodeLocationEvent("service_install_location_probe_failed", "checking", "unavailable", plan),
      R"({"error_class":"unavailable","event":"service_install_location_probe_failed","location":"var-lib",)"
      R"("phase":"checking","reason_code":"default_compatibility","requested_mode":"auto","selinux_mode":"disabled"})");
  // The key is left out when there is no class, so a reader of these events must not count on it.
  EXPECT_EQ(EncodeLocationEvent("e", "p", "", plan).find("error_class"), std::string::npos);
}

TEST(ExecProbe, UnitNameInBase36) {
  EXPECT_EQ(ExecProbeUnitName(42, 0), "nbr-install-probe-42-0");
  // 36 * 36 + 35 is 1331: one times 1296, zero times 36, and 35, whose digit is z, which gives
  // 10z.
  EXPECT_EQ(ExecProbeUnitName(7, 36 * 36 + 35), "nbr-install-probe-7-10z");
}

TEST(FilePrimitives, ExistingTargetsAndReplacement) {
  TempDir dir;
  auto file = dir.write("f", "old");
  chmod(file.c_str(), 0640);
  auto existing = ReadExisting(file);
  ASSERT_TRUE(existing);
  EXPECT_TRUE(existing->exists);
  EXPECT_EQ(existing->content, "old");
  EXPECT_EQ(existing->mode, 0640u);
  // A missing target is a normal answer, so it comes back as a value with exists set to false and
  // not as an error.
  EXPECT_FALSE(ReadExisting(dir / "none")->exists);
  ASSERT_EQ(symlink(file.c_str(), (dir / "link").c_str()), 0);
  auto link = ReadExisting(dir / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "现有 systemd unit 不是普通文件");
  auto regular = RegularOrMissing(dir / "link");
  ASSERT_FALSE(regular);
  EXPECT_EQ(regular.error().text(), "拒绝处理非普通文件: " + dir / "link");

  // Creates the missing folders deep/er and sets the mode it is given: 0755, although the source
  // has 0640.
  ASSERT_TRUE(AtomicCopy(file, dir / "deep/er/copy", 0755));
  struct stat st {};
  ASSERT_EQ(stat((dir / "deep/er/copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_TRUE(AtomicWrite(dir / "deep/er/copy", "new", 0644));
  EXPECT_EQ(ReadExisting(dir / "deep/er/copy")->content, "new");
  // No temporary files are left beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "deep/er"), {}), 1);
  // A copy that cannot read its source must not leave an empty target behind.
  EXPECT_FALSE(AtomicCopy(dir / "none", dir / "x", 0644));
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

// An installer killed before its rename leaves its temporary; the next one removes it, but never
// one that a running installer is about to rename, nor anything that is not such a file.
TEST(RemoveStaleTemporaries, OnlyThoseOfEndedInstallers) {
  TempDir dir;
  // The child ends at once, which gives a real process number that no longer belongs to a running
  // process.
  pid_t ended = fork();
  // _exit skips the exit handlers and buffered output inherited from the test program, which would
  // otherwise be run and written a second time.
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  // Until it is waited for, the child stays as a zombie and its number still counts as in use.
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const std::string dead = std::to_string(ended);
  const std::string live = std::to_string(getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  // The process number must stand between the prefix and the suffix as digits alone. Names without
  // a number, without the leading dot or with a letter after the digits are kept.
  const Case cases[] = {
      {".nbr-" + dead + "-a1b2c3", true},
      {".nbr-unit-" + dead + "-a1b2c3", true},
      {".nbr-" + live + "-a1b2c3", false},
      {".nbr-unit-" + live + "-a1b2c3", false},
      {".nbr-a1b2c3", false},
      {".nbr--a1b2c3", false},
      {"nbr-" + dead + "-a1b2c3", false},
      {".nbr-" + dead + "x-a1b2c3", false},
  };
  for (const Case& c : cases) dir.write(c.name, "x");
  // The link and the folder below carry the number of an ended installer, so it is their type that
  // keeps them. The link is checked with is_symlink because exists would follow it to a missing
  // target.
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / (".nbr-" + dead + "-link")).c_str()), 0);
  std::filesystem::create_directories(dir / (".nbr-" + dead + "-dir"));
  RemoveStaleTemporaries(dir.path());
  for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::is_symlink(dir / (".nbr-" + dead + "-link")));
  EXPECT_TRUE(std::filesystem::is_directory(dir / (".nbr-" + dead + "-dir")));
}

// The six known files go; a stray file of another name keeps the folder, and that is success.
TEST(RemoveInstalledVersion, RemovesKnownFilesAndEmptyFoldersOnly) {
  TempDir dir;
  const std::string root = dir / "app";
  const std::string exe = root + "/versions/15.0.9/nimbarra.cli";
  for (const char* name : {"nimbarra.cli", "NBR_rules.ini", "nbr-service-manifest.json"})
    dir.write(std::string("app/versions/15.0.9/") + name, "x");
  InstallerOptions options;
  options.unitDirectory = dir / "units";
  // The test's own uid takes root's place as the required owner, so an ordinary user can run this
  // too.
  options.versionsOwner = getuid();
  Installer installer(options);
  ASSERT_TRUE(installer.RemoveInstalledVersion(exe, dir / "units/nbr-1000.service"));
  // Once the three known files are gone, the version folder, versions and app become empty in turn
  // and are removed as well.
  EXPECT_FALSE(std::filesystem::exists(root));

  for (const char* name : {"nimbarra.cli", "extra.txt"}) dir.write(std::string("app/versions/15.0.9/") + name, "x");
  ASSERT_TRUE(installer.RemoveInstalledVersion(exe, dir / "units/nbr-1000.service"));
  EXPECT_FALSE(std::filesystem::exists(exe));
  EXPECT_TRUE(std::filesystem::exists(root + "/versions/15.0.9/extra.txt"));

  // A non-regular file among the six stops the removal.
  std::filesystem::create_directories(root + "/versions/15.0.9/iframe_api");
  auto st = installer.RemoveInstalledVersion(exe, dir / "units/nbr-1000.service");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "拒绝处理非普通文件: " + root + "/versions/15.0.9/iframe_api");
}

// A versions folder someone else may write lets them swap a version folder for a link to files
// of their choosing, which root would then delete: nothing is removed.
TEST(RemoveInstalledVersion, RefusesAVersionsFolderOthersCanChange) {
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;  // of the versions folder; the test's own uid stands for root
    const char* refusal;
  } cases[] = {
      {"writable by group", 0775, getuid(), "版本目录的上级目录允许非 root 修改: "},
      {"writable by others, sticky", 01777, getuid(), "版本目录的上级目录允许非 root 修改: "},
      {"owned by a user", 0755, 1001, "版本目录的上级目录不是 root 所有: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Handing the folder to uid 1001 needs root, so this row is passed over otherwise.
    if (c.owner != getuid() && geteuid() != 0) continue;
    TempDir dir;
    const std::string versions = dir / "app/versions";
    const std::string victim = dir.write("victim/nimbarra.cli", "someone's file");
    std::filesystem::create_directories(versions);
    // The version folder is a link into victim, so a removal that followed the path would delete
    // the file there. Looking at that file's type would not stop it, since it is an ordinary file;
    // the check has to be on the versions folder.
    std::filesystem::create_directory_symlink(dir / "victim", versions + "/15.0.9");
    // chmod ignores the umask, so the write bits arrive as the table gives them.
    ASSERT_EQ(chmod(versions.c_str(), c.mode), 0);
    ASSERT_EQ(chown(versions.c_str(), c.owner, c.owner), 0);
    InstallerOptions options;
    options.unitDirectory = dir / "units";
    options.versionsOwner = getuid();
    auto st =
        Installer(options).RemoveInstalledVersion(versions + "/15.0.9/nimbarra.cli", dir / "units/nbr-1000.service");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.refusal)) << st.error().text();
    EXPECT_TRUE(std::filesystem::exists(victim));
  }
  // Nothing installed at all is nothing to remove.
  TempDir empty;
  InstallerOptions options;
  options.unitDirectory = empty / "units";
  // Neither the program nor its folders exist here. Treating that as success lets a removal be
  // repeated.
  EXPECT_TRUE(Installer(options).RemoveInstalledVersion(empty / "app/versions/15.0.9/nimbarra.cli", empty / "u"));
}

}  // namespace
}  // namespace nbr::linuxhelper
