/*
 * Asks the daemon for a pending page from a single background thread, opens it through the hook
 * and reports it back as completed. The destructor goes through stop(), so the thread never
 * outlives the members it uses.
 */
#include "frontend/control/support_page_opener.h"

#include "common/log.h"
#include "frontend/control/about_links.h"

namespace nbr::frontend {

SupportPageOpener::SupportPageOpener(const backendclient::Client* client, Hooks hooks, SupportPageTimings timings)
    : client_(client), hooks_(std::move(hooks)), timings_(timings) {}

SupportPageOpener::~SupportPageOpener() { stop(); }

void SupportPageOpener::start(const common::ContextPtr& ctx) {
  // A second start is ignored until stop() has joined the first thread.
  if (task_.joinable() || !client_) return;
  ctx_ = common::Context::withCancel(ctx);
  task_ = std::thread([this, ctx = ctx_] {
    do {
      poll(ctx);
    } while (!ctx->waitFor(timings_.interval));
  });
}

void SupportPageOpener::stop() {
  // Cancelling first ends the wait between polls, so the join need not sit out the interval.
  if (ctx_) ctx_->cancel();
  if (task_.joinable()) task_.join();
}

void SupportPageOpener::poll(const common::ContextPtr& ctx) {
  if (!client_) return;
  auto ask = common::Context::withTimeout(ctx, timings_.request);
  auto page = client_->PendingSupportPage(ask);
  ask->cancel();
  if (!page || page->id == 0 || page->url.empty()) return;
  if (ctx->err() || page->id == lastOpened_ || !page->url.starts_with(kMakerSiteRoot) || !hooks_.openURL) return;
  // Leaves before lastOpened_ is set, so a later poll can still open this page.
  if (hooks_.engineStartPending && hooks_.engineStartPending()) return;
  // Set before opening: a failed open or report must not bring the page up again.
  lastOpened_ = page->id;
  if (auto opened = hooks_.openURL(page->url); !opened)
    common::logf("打开支持开发者页面失败: {}", opened.error().text());
  auto report = common::Context::withTimeout(ctx, timings_.request);
  if (auto done = client_->CompleteSupportPage(report, page->id); !done)
    common::logf("记录支持开发者页面打开时间失败: {}", done.error().text());
  report->cancel();
}

}  // namespace nbr::frontend
