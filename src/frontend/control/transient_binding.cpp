/*
 * Adapts transientdaemon::Manager to the TransientDaemon interface by forwarding the calls. The
 * wrapper is the manager's sole owner, so the manager lives as long as the shared pointer handed
 * out here.
 */
#include "frontend/control/transient_binding.h"

#include "transientdaemon/manager.h"

namespace nbr::frontend {
namespace {

class ManagedTransientDaemon : public TransientDaemon {
 public:
  explicit ManagedTransientDaemon(std::unique_ptr<transientdaemon::Manager> m) : m_(std::move(m)) {}
  common::Status Ensure(const common::ContextPtr& ctx) override { return m_->Ensure(ctx); }
  common::Status Stop(const common::ContextPtr& ctx) override { return m_->Stop(ctx); }
  std::optional<std::string> lastStartError() override {
    // Only the error's text crosses the interface; no error becomes nullopt.
    auto err = m_->LastError();
    if (!err) return std::nullopt;
    return err->text();
  }

 private:
  std::unique_ptr<transientdaemon::Manager> m_;
};

}  // namespace

std::shared_ptr<TransientDaemon> NewTransientDaemon(const backendclient::Config& config, const std::string& version) {
  return std::make_shared<ManagedTransientDaemon>(transientdaemon::Manager::New(config, version));
}

}  // namespace nbr::frontend
