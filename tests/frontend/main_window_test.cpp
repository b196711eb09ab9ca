/*
 * Checks the main window's life cycle as an exact sequence of shell calls. RecordingHost replaces
 * the shell and logs a line per call; a table of cases lists the steps to perform on a
 * MainWindowManager and the whole log they must produce, so an extra, missing or reordered call
 * fails. Windows are named main-1, main-2 and so on as they are created, and pages speak to the
 * manager by that name, which is how a late message from a released window is told from one by the
 * current window. The tests after the table cover options, timing, callbacks and the pending
 * engine start.
 */
#include "frontend/main_window.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace nbr::frontend {
namespace {

// Records every shell call as one line; background tasks run at once.
class RecordingHost : public WindowHost {
 public:
  // Holds a plain pointer to the host, because the host keeps its windows by shared_ptr and a
  // shared pointer back would keep both alive for ever.
  class FakeWindow : public ManagedWindow {
   public:
    FakeWindow(RecordingHost* host, shell::WindowOptions options) : options_(std::move(options)), host_(host) {}
    const std::string& name() const override { return options_.name; }
    void show() override { host_->log.push_back("show " + name()); }
    void hide() override { host_->log.push_back("hide " + name()); }
    void restore() override { host_->log.push_back("restore " + name()); }
    void minimise() override { host_->log.push_back("minimise " + name()); }
    void focus() override { host_->log.push_back("focus " + name()); }
    void close() override { host_->log.push_back("close " + name()); }
    // Public so that userCloses can call the closing hook and the options test can read what the
    // manager asked for.
    shell::WindowOptions options_;

   private:
    RecordingHost* host_;
  };

  // The log line includes visibility and start path, so a case can tell a window shown from the
  // start from one that waits for its page. Nothing removes a window from the map, which lets a
  // test act on one that was already released.
  std::shared_ptr<ManagedWindow> createWindow(const shell::WindowOptions& options) override {
    log.push_back("create " + options.name + (options.hidden ? " hidden " : " visible ") + options.startPath);
    auto w = std::make_shared<FakeWindow>(this, options);
    windows[options.name] = w;
    return w;
  }
  // Expects data to be a JSON string; get throws on another type.
  void emit(const std::string& name, const common::Json& data) override {
    log.push_back("emit " + name + " " + data.get<std::string>());
  }
  // The task runs inside the manager's own call, which gives the log a fixed order.
  void runInBackground(std::function<void()> task) override { task(); }
  // Delayed tasks wait for the test to say their time is up.
  void runAfter(std::chrono::milliseconds, std::function<void()> task) override { delayed.push_back(std::move(task)); }
  // The list is moved out before it is run, so a task that schedules another delay adds to a fresh
  // list for the next call and does not disturb the loop.
  void timeUp() {
    auto due = std::move(delayed);
    delayed.clear();
    for (auto& task : due) task();
  }

  // The user closes the window with the window manager's button.
  void userCloses(const std::string& name) {
    // Calls the hook and notes whether it cancelled the close, but does not report the window as
    // lost. The note comes after the hook, so a hide made by the hook appears before it in the
    // log.
    shell::ClosingEvent event;
    windows.at(name)->options_.closingHook(event);
    log.push_back(std::string(event.cancelled() ? "close-cancelled " : "close-proceeds ") + name);
  }

  std::vector<std::string> log;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows;
  std::vector<std::function<void()>> delayed;
};

// host is declared before manager because members are initialised in that order and manager needs
// it. The notice callback captures this, so a Fixture must not be copied or moved.
struct Fixture {
  Fixture() {
    manager->setNoTrayNotice([this] { host->log.push_back("notice"); });
  }
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<MainWindowManager> manager = std::make_shared<MainWindowManager>(host, "icon", true);
};

using Step = std::function<void(Fixture&)>;

// Steps are built while the table is, before a Fixture exists, so they capture their arguments by
// value and receive the Fixture when they run.
Step start(bool hidden) {
  return [hidden](Fixture& f) { f.manager->initialise(hidden, false, hidden); };
}
// The named window's page reports that it is up and says whether hiding should release the window.
// After a hidden start with release true the window is hidden and closed; if a show was asked for
// in the meantime, it is shown instead. A second report, or one from a window that is no longer
// current, changes nothing.
Step ready(std::string name, bool release) {
  return [=](Fixture& f) { f.manager->completeStartup(name, release); };
}
// A window whose page is ready is restored, shown and focused at once. One that is not ready is
// shown later, when its page reports or its time is up.
Step open() {
  return [](Fixture& f) { f.manager->showFromTray(); };
}
// An empty name hides the current window. A given name counts only while that window has an engine
// start pending, so hide("main-1") without one logs nothing.
Step hide(std::string name = "") {
  return [=](Fixture& f) { f.manager->hideToTrayForWindow(name); };
}
// With release on, the window is hidden, the close goes ahead and the next show creates main-2.
// With release off, the close is cancelled and the next show brings main-1 back.
Step userCloses(std::string name) {
  return [=](Fixture& f) { f.host->userCloses(name); };
}
// Taken only from the current window: when main-1 switches release off after main-2 was created,
// hiding main-2 still closes it.
Step preference(std::string name, bool enabled) {
  return [=](Fixture& f) { f.manager->setReleasePreference(name, enabled); };
}
// Remembers the window that began the start, so that completeEngine can hide that one and no
// other.
Step beginEngine(std::string name) {
  return [=](Fixture& f) { f.manager->beginEngineStart(name); };
}
// Ends the pending start whatever hide says: after a call with false, a second one with true hides
// nothing. The same holds if the window was released in between, even though another window is
// open by then.
Step completeEngine(std::string name, bool hide) {
  return [=](Fixture& f) { f.manager->completeEngineStart(name, hide); };
}
// With a ready window the text is shown and emitted at once. Otherwise texts are kept, a window is
// created if there is none, and they are emitted in order once its page is ready. A window created
// for this gets the nbr-tray-error start path.
Step trayError(std::string text) {
  return [=](Fixture& f) { f.manager->showTrayServiceError(text); };
}
// The window went away without the manager hiding or closing it, so no shell call is expected
// until the next show creates a new one. Naming an old window leaves the current one alone.
Step lost(std::string name) {
  return [=](Fixture& f) { f.manager->windowLost(name); };
}
// The page's time to report its start-up is up.
Step timeUp() {
  return [](Fixture& f) { f.host->timeUp(); };
}
// When the tray goes, a ready window that is hidden comes back minimised with a notice. When it
// returns, closing hides again.
Step tray(bool available) {
  return [=](Fixture& f) { f.manager->setTrayAvailable(available); };
}
// Puts a divider into the log, so the expected lines show which step caused which calls.
Step mark(std::string text) {
  return [=](Fixture& f) { f.host->log.push_back("-- " + text); };
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> expected;
};

class MainWindowRules : public ::testing::TestWithParam<Case> {};

TEST_P(MainWindowRules, Transitions) {
  Fixture f;
  for (const auto& step : GetParam().steps) step(f);
  EXPECT_EQ(f.host->log, GetParam().expected);
}

// Each row starts from a new Fixture. In hidden_start_with_release_destroys_then_recreates, main-1
// is created hidden; its page reports ready with release on, so it is hidden and closed. Opening
// from the tray then creates main-2, also hidden, and only that page's report brings restore, show
// and focus. A row that leaves out the last ready step therefore ends at "create main-2 hidden /".
const Case kCases[] = {
    {"normal_start_shows_and_stays_on_ready", {start(false), ready("main-1", true)}, {"create main-1 visible /"}},
    {"hidden_start_with_release_destroys_then_recreates",
     {start(true), ready("main-1", true), mark("open"), open(), ready("main-2", true)},
     {"create main-1 hidden /", "hide main-1", "close main-1", "-- open", "create main-2 hidden /", "restore main-2",
      "show main-2", "focus main-2"}},
    {"hidden_start_without_release_only_stays_hidden",
     {start(true), ready("main-1", false), mark("open"), open()},
     {"create main-1 hidden /", "-- open", "restore main-1", "show main-1", "focus main-1"}},
    {"hidden_start_opened_before_ready_is_shown_not_released",
     {start(true), open(), mark("ready"), ready("main-1", true)},
     {"create main-1 hidden /", "-- ready", "restore main-1", "show main-1", "focus main-1"}},
    {"close_button_with_release_hides_and_lets_the_close_destroy",
     {start(false), ready("main-1", true), userCloses("main-1"), open()},
     {"create main-1 visible /", "hide main-1", "close-proceeds main-1", "create main-2 hidden /"}},
    {"close_button_without_release_is_cancelled_and_hides",
     {start(false), ready("main-1", false), userCloses("main-1"), open()},
     {"create main-1 visible /", "hide main-1", "close-cancelled main-1", "restore main-1", "show main-1",
      "focus main-1"}},
    {"closing_a_released_window_is_left_alone",
     {start(false), ready("main-1", true), hide(), open(), mark("old closes"), userCloses("main-1")},
     {"create main-1 visible /", "hide main-1", "close main-1", "create main-2 hidden /", "-- old closes",
      "close-proceeds main-1"}},
    {"stale_page_cannot_complete_or_change_preference",
     {start(false), ready("main-1", true), hide(), open(), mark("stale"), ready("main-1", false),
      preference("main-1", false), mark("fresh"), ready("main-2", true), hide()},
     {"create main-1 visible /", "hide main-1", "close main-1", "create main-2 hidden /", "-- stale", "-- fresh",
      "restore main-2", "show main-2", "focus main-2", "hide main-2", "close main-2"}},
    {"preference_off_makes_hide_keep_the_window",
     {start(false), ready("main-1", true), preference("main-1", false), hide(), open()},
     {"create main-1 visible /", "hide main-1", "restore main-1", "show main-1", "focus main-1"}},
    {"ready_twice_is_ignored",
     {start(true), ready("main-1", false), ready("main-1", true)},
     {"create main-1 hidden /"}},
    {"engine_start_hide_releases_the_window_that_began_it",
     {start(false), ready("main-1", true), beginEngine("main-1"), completeEngine("main-1", true)},
     {"create main-1 visible /", "hide main-1", "close main-1"}},
    {"engine_start_hide_after_reopen_hides_nothing",
     {start(false), ready("main-1", true), beginEngine("main-1"), hide(), open(), ready("main-2", true), mark("late"),
      completeEngine("main-1", true), hide("main-2")},
     {"create main-1 visible /", "hide main-1", "close main-1", "create main-2 hidden /", "restore main-2",
      "show main-2", "focus main-2", "-- late"}},
    {"engine_start_without_begin_hides_nothing",
     {start(false), ready("main-1", true), completeEngine("main-1", true), completeEngine("", true)},
     {"create main-1 visible /"}},
    {"engine_start_finished_without_hide_forgets_the_window",
     {start(false), ready("main-1", true), beginEngine("main-1"), completeEngine("main-1", false),
      completeEngine("main-1", true)},
     {"create main-1 visible /"}},
    {"named_hide_needs_the_engine_start_window",
     {start(false), ready("main-1", true), hide("main-1"), mark("unnamed"), hide("")},
     {"create main-1 visible /", "-- unnamed", "hide main-1", "close main-1"}},
    {"tray_errors_while_released_reach_the_new_page_in_order",
     {start(false), ready("main-1", true), hide(), trayError("停止服务失败：a"), trayError("启动服务失败：b"),
      mark("ready"), ready("main-2", true)},
     {"create main-1 visible /", "hide main-1", "close main-1", "create main-2 hidden /?nbr-tray-error=1", "-- ready",
      "restore main-2", "show main-2", "focus main-2", "emit nbr:tray-service-error 停止服务失败：a",
      "emit nbr:tray-service-error 启动服务失败：b"}},
    {"tray_error_on_a_ready_window_is_shown_at_once",
     {start(false), ready("main-1", true), trayError("x")},
     {"create main-1 visible /", "restore main-1", "show main-1", "focus main-1", "emit nbr:tray-service-error x"}},
    {"tray_error_before_any_window_creates_one_that_shows_it",
     {trayError("x"), ready("main-1", true), hide(), mark("open"), open(), ready("main-2", true)},
     {"create main-1 hidden /?nbr-tray-error=1", "restore main-1", "show main-1", "focus main-1",
      "emit nbr:tray-service-error x", "hide main-1", "close main-1", "-- open", "create main-2 hidden /",
      "restore main-2", "show main-2", "focus main-2"}},
    {"tray_error_during_hidden_start_shows_the_window_when_ready",
     {start(true), trayError("x"), ready("main-1", true)},
     {"create main-1 hidden /", "restore main-1", "show main-1", "focus main-1", "emit nbr:tray-service-error x"}},
    {"lost_window_is_created_again_on_the_next_show",
     {start(false), ready("main-1", true), lost("main-1"), mark("open"), open(), ready("main-2", true)},
     {"create main-1 visible /", "-- open", "create main-2 hidden /", "restore main-2", "show main-2", "focus main-2"}},
    {"lost_window_before_ready_is_created_again",
     {start(true), lost("main-1"), mark("open"), open()},
     {"create main-1 hidden /", "-- open", "create main-2 hidden /"}},
    {"losing_an_old_window_keeps_the_current_one",
     {start(false), ready("main-1", true), hide(), open(), lost("main-1"), mark("ready"), ready("main-2", true)},
     {"create main-1 visible /", "hide main-1", "close main-1", "create main-2 hidden /", "-- ready", "restore main-2",
      "show main-2", "focus main-2"}},
    {"page_that_never_reports_is_shown_when_its_time_is_up",
     {start(true), open(), mark("time up"), timeUp(), mark("reports late"), ready("main-1", true)},
     {"create main-1 hidden /", "-- time up", "restore main-1", "show main-1", "focus main-1", "-- reports late",
      "restore main-1", "show main-1", "focus main-1"}},
    {"page_that_reports_in_time_is_shown_once",
     {start(true), open(), ready("main-1", true), mark("time up"), timeUp()},
     {"create main-1 hidden /", "restore main-1", "show main-1", "focus main-1", "-- time up"}},
    {"unreported_window_made_again_by_a_show_is_shown_when_its_time_is_up",
     {start(true), open(), lost("main-1"), open(), mark("time up"), timeUp()},
     {"create main-1 hidden /", "create main-2 hidden /", "-- time up", "restore main-2", "show main-2",
      "focus main-2"}},
    {"time_up_for_a_window_that_went_shows_nothing",
     {start(true), open(), lost("main-1"), mark("time up"), timeUp()},
     {"create main-1 hidden /", "-- time up"}},
    // Without a tray nothing may leave the program invisible: hiding and closing minimise, and a
    // hidden or released window comes back minimised whichever the tray or the page tells first.
    {"no_tray_hidden_start_shows_minimised",
     {start(true), tray(false), ready("main-1", true)},
     {"create main-1 hidden /", "minimise main-1", "show main-1", "notice"}},
    {"no_tray_learned_after_the_release_brings_a_window_back_minimised",
     {start(true), ready("main-1", true), tray(false), mark("ready"), ready("main-2", true)},
     {"create main-1 hidden /", "hide main-1", "close main-1", "create main-2 hidden /", "-- ready", "minimise main-2",
      "show main-2", "notice"}},
    {"no_tray_hidden_window_is_minimised_when_the_tray_goes",
     {start(false), ready("main-1", false), hide(), tray(false)},
     {"create main-1 visible /", "hide main-1", "minimise main-1", "show main-1", "notice"}},
    {"no_tray_close_hide_and_engine_start_minimise",
     {start(false), ready("main-1", true), tray(false), userCloses("main-1"), hide(), beginEngine("main-1"),
      completeEngine("main-1", true)},
     {"create main-1 visible /", "minimise main-1", "show main-1", "notice", "close-cancelled main-1",
      "minimise main-1", "show main-1", "notice", "minimise main-1", "show main-1", "notice"}},
    {"no_tray_open_before_ready_shows_normally",
     {start(true), tray(false), open(), ready("main-1", true)},
     {"create main-1 hidden /", "restore main-1", "show main-1", "focus main-1"}},
    {"tray_that_appears_takes_over",
     {start(false), ready("main-1", true), tray(false), tray(true), userCloses("main-1")},
     {"create main-1 visible /", "hide main-1", "close-proceeds main-1"}},
};

// The row's name becomes part of the test's name, so names must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, MainWindowRules, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MainWindow, WindowOptions) {
  Fixture f;
  f.manager->initialise(false, false, false);
  const auto& o = f.host->windows.at("main-1")->options_;
  EXPECT_EQ(o.title, "Nimbarra V15");
  EXPECT_EQ(std::make_pair(o.width, o.height), std::make_pair(1180, 720));
  EXPECT_EQ(std::make_pair(o.minWidth, o.minHeight), std::make_pair(960, 600));
  EXPECT_TRUE(o.frameless);
  // background is a plain array; as a vector it is compared by value and printed when the test
  // fails.
  EXPECT_EQ(std::vector<int>(o.background, o.background + 4), (std::vector<int>{17, 9, 10, 255}));
  EXPECT_EQ(o.iconPng, "icon");
}

// A hidden window whose page failed its handshake long ago is shown at the user's request.
TEST(MainWindow, PageThatMissedItsTimeIsShownAtOnce) {
  auto host = std::make_shared<RecordingHost>();
  auto manager =
      std::make_shared<MainWindowManager>(host, "icon", true, MainWindowTimings{std::chrono::milliseconds(0)});
  // With a limit of zero the page's time has already run out when the show is requested, although
  // no ready report ever came.
  manager->initialise(true, false, true);
  manager->showFromTray();
  EXPECT_EQ(host->log,
            (std::vector<std::string>{"create main-1 hidden /", "restore main-1", "show main-1", "focus main-1"}));
  // An empty list proves that the show happened within showFromTray and not in a delayed task.
  EXPECT_TRUE(host->delayed.empty());
}

TEST(MainWindow, EngineStartPendingUntilTheWindowHides) {
  Fixture f;
  f.manager->initialise(false, false, false);
  // Release is off here, so the hide at the end keeps the window and still has to clear the
  // pending start.
  f.manager->completeStartup("main-1", false);
  EXPECT_FALSE(f.manager->isEngineStartPending());
  f.manager->beginEngineStart("main-2");  // not the current window
  EXPECT_FALSE(f.manager->isEngineStartPending());
  f.manager->beginEngineStart("main-1");
  EXPECT_TRUE(f.manager->isEngineStartPending());
  f.manager->hideToTray();  // hide-only still ends the pending start of that window
  EXPECT_FALSE(f.manager->isEngineStartPending());
}

TEST(MainWindow, DockIconFollowsVisibility) {
  Fixture f;
  std::vector<bool> dock;
  f.manager->setDockIconVisible([&](bool v) { dock.push_back(v); });
  f.manager->initialise(true, false, true);
  f.manager->completeStartup("main-1", false);  // hidden start, not released
  f.manager->showFromTray();
  f.manager->hideToTray();
  // The values stand for the hidden start, the show and the hide. Creating the window and the
  // page's report together give a single false, not one each.
  EXPECT_EQ(dock, (std::vector<bool>{false, true, false}));
}

TEST(MainWindow, BeforeReleaseRunsBetweenHideAndClose) {
  Fixture f;
  // Writes to the same log as the window, so its place between the hide and the close is checked
  // too.
  f.manager->setBeforeRelease([&] { f.host->log.push_back("before-release"); });
  f.manager->initialise(false, false, false);
  // Release has to be on, or hiding would keep the window and there would be no close to run
  // before.
  f.manager->completeStartup("main-1", true);
  f.manager->hideToTray();
  EXPECT_EQ(f.host->log,
            (std::vector<std::string>{"create main-1 visible /", "hide main-1", "before-release", "close main-1"}));
}

}  // namespace
}  // namespace nbr::frontend
