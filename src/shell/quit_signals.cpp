/*
 * Hands SIGTERM and SIGINT to one stored function through two GLib main-loop sources.
 */
#include "shell/quit_signals.h"

#include <glib-unix.h>

#include <csignal>

namespace nbr::shell {

QuitOnSignals::QuitOnSignals(std::function<void()> quit) : quit_(std::move(quit)) {
  auto onSignal = +[](gpointer self) -> gboolean {
    static_cast<QuitOnSignals*>(self)->quit_();
    return G_SOURCE_CONTINUE;
  };
  term_ = g_unix_signal_add(SIGTERM, onSignal, this);
  intr_ = g_unix_signal_add(SIGINT, onSignal, this);
}

// The sources carry a raw pointer to this object, so they must not outlive it.
QuitOnSignals::~QuitOnSignals() {
  g_source_remove(term_);
  g_source_remove(intr_);
}

}  // namespace nbr::shell
