#include "serviceinstall/installlocation/location.h"

#include <algorithm>

#include "common/files.h"
#include "common/text.h"

namespace nbr::installlocation {

using common::fail;
using common::Result;

common::Json toJson(const ProbeResult& r) {
  common::Json v = common::Json::object();
  v["available"] = r.available;
  common::putOmitEmpty(v, "errorCode", r.errorCode);
  common::putOmitEmpty(v, "detail", r.detail);
  return v;
}

namespace {

using common::trimSpace;

}  // namespace

Result<Mode> ParseMode(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.empty()) return Mode(ModeAuto);
  if (t == ModeAuto || t == ModeUsrLocal || t == ModeVarLib) return Mode(t);
  return fail("Linux 后台服务安装位置模式无效");
}

bool ValidVersion(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '-';
  });
}

std::string_view InstallRoot(std::string_view location) {
  if (location == LocationUsrLocal) return UsrLocalRoot;
  if (location == LocationVarLib) return VarLibRoot;
  return {};
}

Result<std::string> BinaryPath(std::string_view location, std::string_view version) {
  std::string_view root = InstallRoot(location);
  if (root.empty() || !ValidVersion(version)) return fail("Linux 后台服务安装方案无效");
  return common::joinPath(common::joinPath(common::joinPath(root, "versions"), version), DaemonExecutableName);
}

Result<Plan> NewPlan(std::string_view mode, std::string_view location, std::string_view existing,
                     std::string_view reasonCode, std::string_view selinuxMode, std::string_view version) {
  Plan p;
  p.RequestedMode = TRY(ParseMode(mode));
  p.BinaryPath = TRY(BinaryPath(location, version));
  p.SelectedLocation = Location(location);
  p.InstallRoot = std::string(InstallRoot(location));
  p.ExistingLocation = Location(existing);
  p.ReasonCode = std::string(reasonCode);
  p.SELinuxMode = SELinuxMode(selinuxMode);
  return p;
}

Result<CandidateList> Candidates(std::string_view mode, std::string_view existing, std::string_view selinuxMode,
                                 bool ostree, bool steamos) {
  Mode m = TRY(ParseMode(mode));
  const Location usr(LocationUsrLocal), var(LocationVarLib);
  if (m == ModeVarLib) return CandidateList{{var}, "manual_var_lib"};
  if (m == ModeUsrLocal) return CandidateList{{usr}, "manual_usr_local"};
  if (existing == LocationUsrLocal) return CandidateList{{usr, var}, "existing_install"};
  if (existing == LocationVarLib) return CandidateList{{var, usr}, "existing_install"};
  if (selinuxMode == "permissive" || selinuxMode == "enforcing") return CandidateList{{usr, var}, "selinux_enabled"};
  if (ostree) return CandidateList{{usr, var}, "ostree_usr_local"};
  if (steamos) return CandidateList{{var, usr}, "steamos_compatibility"};
  return CandidateList{{var, usr}, "default_compatibility"};
}

std::string_view ReasonText(std::string_view code) {
  if (code == "manual_var_lib") return "用户指定兼容只读系统的受管位置";
  if (code == "manual_usr_local") return "用户指定兼容 SELinux 的受管位置";
  if (code == "existing_install") return "保留当前健康的受管安装位置";
  if (code == "selinux_enabled") return "检测到 SELinux，优先使用标准可执行文件位置";
  if (code == "ostree_usr_local") return "检测到 /usr/local 的 OSTree 持久映射";
  if (code == "steamos_compatibility") return "检测到 SteamOS，优先使用可写的数据分区";
  return "未知发行版默认使用兼容性更广的受管位置";
}

}  // namespace nbr::installlocation
