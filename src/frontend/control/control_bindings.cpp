// The control service's methods as the page calls them, by name.

#include "frontend/control/control_service.h"

namespace nbr::frontend {

using shell::CallInfo;
namespace bc = backendclient;

// Registers every method under the name the page uses. The names are a contract with the page:
// renaming one here still compiles but breaks the page's call. Each lambda captures `this`, so the
// bindings must not be called once the service is gone.
void ControlService::bindMethods(shell::Bindings& b) {
  // Daemon methods take the transport policy first.
  auto bindPolicy = [&](const std::string& name, auto method) {
    // `method` is captured by value because the lambda outlives this helper and the loop of
    // registrations; a reference would dangle. The return type follows from the member pointer, so
    // one helper serves results of different types.
    b.bind(name, [this, method](const CallInfo&, std::string policy) { return (this->*method)(policy); });
  };
  // The helper fits only methods whose whole signature is one policy; a method with a further
  // argument needs its own lambda.
  bindPolicy("GetStatus", &ControlService::GetStatus);
  bindPolicy("GetConfig", &ControlService::GetConfig);
  bindPolicy("ResetConfig", &ControlService::ResetConfig);
  bindPolicy("GetCDNBenchmarkProgress", &ControlService::GetCDNBenchmarkProgress);
  bindPolicy("GetCertificateStatus", &ControlService::GetCertificateStatus);
  bindPolicy("InstallCertificate", &ControlService::InstallCertificate);
  bindPolicy("RemoveCertificate", &ControlService::RemoveCertificate);
  bindPolicy("ResetCertificate", &ControlService::ResetCertificate);
  bindPolicy("GetRules", &ControlService::GetRules);
  bindPolicy("ReloadRules", &ControlService::ReloadRules);
  bindPolicy("UpdateRuleCatalog", &ControlService::UpdateRuleCatalog);
  bindPolicy("GetRuleUpdateStatus", &ControlService::GetRuleUpdateStatus);
  bindPolicy("DiscardRuleCandidate", &ControlService::DiscardRuleCandidate);
  bindPolicy("PrepareTrial", &ControlService::PrepareTrial);
  bindPolicy("EndTrial", &ControlService::EndTrial);

  // The revision passes through to the daemon unchanged; nothing on this side compares it.
  b.bind("SaveConfig", [this](const CallInfo&, std::string policy, uint64_t revision, bc::Settings settings) {
    return SaveConfig(policy, revision, settings);
  });
  b.bind("BenchmarkCDN", [this](const CallInfo&, std::string policy, uint64_t revision, bc::Settings settings) {
    return BenchmarkCDN(policy, revision, settings);
  });
  b.bind("BenchmarkCDNProvider",
         [this](const CallInfo&, std::string policy, uint64_t revision, bc::Settings settings, std::string provider) {
           return BenchmarkCDNProvider(policy, revision, settings, provider);
         });
  // Both lists have the same type, so swapping them would still compile and save the QUIC list as
  // the enabled one.
  b.bind("SaveRules",
         [this](const CallInfo&, std::string policy, uint64_t revision, std::vector<std::string> enabled,
                std::vector<std::string> quicEnabled) { return SaveRules(policy, revision, enabled, quicEnabled); });
  b.bind("ActivateRuleCatalog", [this](const CallInfo&, std::string policy, uint64_t revision, std::string sha256) {
    return ActivateRuleCatalog(policy, revision, sha256);
  });
  b.bind("RollbackRuleCatalog", [this](const CallInfo&, std::string policy, uint64_t revision, std::string sha256) {
    return RollbackRuleCatalog(policy, revision, sha256);
  });
  b.bind("PreviewUserFile", [this](const CallInfo&, std::string policy, std::string slot, std::string sourceName,
                                   std::string content) { return PreviewUserFile(policy, slot, sourceName, content); });
  b.bind("GetUserFileContent",
         [this](const CallInfo&, std::string policy, std::string slot) { return GetUserFileContent(policy, slot); });
  // Five strings in a row: the compiler cannot notice a wrong order, so keep it equal to the
  // method's declaration.
  b.bind("ImportUserFile", [this](const CallInfo&, std::string policy, std::string slot, std::string sourceName,
                                  std::string content, std::string expectedTargetSHA256) {
    return ImportUserFile(policy, slot, sourceName, content, expectedTargetSHA256);
  });
  // The one binding here that uses its CallInfo: the call's context goes along so that the test
  // ends when the call does.
  b.bind("TestDNSUpstreams", [this](const CallInfo& call, std::string policy, bc::DNSUpstreamSettings settings) {
    return TestDNSUpstreams(call.ctx, policy, settings);
  });
  // The action is free text. RunEngineAction gives "start" and "reload" extra checks and hands
  // other values to the daemon as they are; the key is checked there before any request.
  b.bind("RunEngineAction", [this](const CallInfo&, std::string policy, std::string action, std::string key) {
    return RunEngineAction(policy, action, key);
  });
  b.bind("GetEngineOperation", [this](const CallInfo&, std::string policy, std::string operationId) {
    return GetEngineOperation(policy, operationId);
  });

  // The acknowledgement methods take no policy because they work on a set held in this service and
  // send nothing to the daemon.
  b.bind("IsDNSDriverWarningAcknowledged",
         [this](const CallInfo&, std::string id) { return IsDNSDriverWarningAcknowledged(id); });
  b.bind("AcknowledgeDNSDriverWarning", [this](const CallInfo&, std::string id) { AcknowledgeDNSDriverWarning(id); });
  b.bind("OpenUserConfigDirectory", [this](const CallInfo&) { return OpenUserConfigDirectory(); });
  // `updates_` is read when the call arrives, not when the name is bound. It exists from the
  // constructor on, so no null check is needed here; the log and connection bridges below follow
  // the same rule.
  b.bind("GetApplicationUpdateStatus", [this](const CallInfo&) { return updates_->GetApplicationUpdateStatus(); });
  b.bind("DownloadApplicationUpdate", [this](const CallInfo&) { return updates_->DownloadApplicationUpdate(); });
  b.bind("OpenApplicationUpdateLocation",
         [this](const CallInfo&) { return updates_->OpenApplicationUpdateLocation(); });
  b.bind("StartApplicationUpdate", [this](const CallInfo&) { return updates_->StartApplicationUpdate(); });
  b.bind("OpenApplicationInstaller", [this](const CallInfo&) { return updates_->OpenApplicationInstaller(); });
  b.bind("OpenAboutLink", [this](const CallInfo&, std::string key) { return OpenAboutLink(key); });
  b.bind("ExportRootCertificate",
         [this](const CallInfo&, std::string policy) { return ExportRootCertificate(policy); });
  b.bind("ExportDiagnostics", [this](const CallInfo&, std::string policy) { return ExportDiagnostics(policy); });
  b.bind("GetUIStartupStatus", [this](const CallInfo&) { return GetUIStartupStatus(); });
  // Two flags stand side by side, so a swapped order would compile and exchange login start with
  // hidden start.
  b.bind("SetUIStartup", [this](const CallInfo&, bool enabled, bool startHidden, int64_t delaySeconds) {
    return SetUIStartup(enabled, startHidden, delaySeconds);
  });
  b.bind("InstallService",
         [this](const CallInfo&, serviceinstall::InstallOptions options) { return InstallService(options); });
  b.bind("UninstallService", [this](const CallInfo&) { return UninstallService(); });
  b.bind("ResetServiceInstallation", [this](const CallInfo&) { return ResetServiceInstallation(); });
  b.bind("RestartService", [this](const CallInfo&) { return RestartService(); });
  b.bind("StopServiceAndQuit", [this](const CallInfo&) { return StopServiceAndQuit(); });
  b.bind("OpenServiceApprovalSettings", [this](const CallInfo&) { return OpenServiceApprovalSettings(); });
  b.bind("SetServiceStartupDelay",
         [this](const CallInfo&, int64_t seconds) { return SetServiceStartupDelay(seconds); });
  b.bind("GetServiceTerminalCommand",
         [this](const CallInfo&, std::string action, serviceinstall::InstallOptions options) {
           return GetServiceTerminalCommand(action, options);
         });

  // serviceStartup already starts this stream with policy "auto" and position 0 when the client is
  // configured, so a call from the page may find it running.
  b.bind("StartLogStream",
         [this](const CallInfo&, std::string policy, uint64_t after) { return logs_->StartLogStream(policy, after); });
  // Stopping from the page is separate from CloseLogStream, which stopBackgroundWork calls when
  // the whole service ends.
  b.bind("StopLogStream", [this](const CallInfo&) { logs_->StopLogStream(); });
  b.bind("SetLogStreamVisible", [this](const CallInfo&, bool visible) { logs_->SetLogStreamVisible(visible); });
  b.bind("StartConnectionStream",
         [this](const CallInfo&, std::string policy) { return connections_->StartConnectionStream(policy); });
  b.bind("StopConnectionStream", [this](const CallInfo&) { connections_->StopConnectionStream(); });
  b.bind("SetConnectionStreamVisible",
         [this](const CallInfo&, bool visible) { connections_->SetConnectionStreamVisible(visible); });
  // The epoch travels with the id, and both are strings, so their order matters here too.
  b.bind("DisconnectConnection", [this](const CallInfo&, std::string policy, std::string epoch, std::string id) {
    return connections_->DisconnectConnection(policy, epoch, id);
  });
  b.bind("DisconnectAllConnections", [this](const CallInfo&, std::string policy, std::string epoch) {
    return connections_->DisconnectAllConnections(policy, epoch);
  });

  // The window adds its methods to the same bindings, so a new name must be unused both here and
  // there.
  window_.bindMethods(b);
}

}  // namespace nbr::frontend
