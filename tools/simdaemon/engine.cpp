/*
 * Moves the engine between its states without a thread or timer. submit stores an operation with
 * its finishing time and outcome and shows the transitional state; a later call that goes through
 * advance ends it once the time has passed, and finish then writes the result into the shared
 * state_. Trials live in state_.trial and never touch the engine state. The methods that answer
 * from operation or engine state call advance first, so a client sees progress just by polling.
 */
#include "engine.h"

#include "wire_text.h"

namespace nbr::simdaemon {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

struct ActionTexts {
  const char* transitional;  // engine state while it runs
  const char* runningMessage;
  const char* doneMessage;
  const char* failedCode;
  const char* failedMessage;
};

// Null for an unknown action, which submit turns into a 400. The tables are static, so the
// returned pointer stays valid.
const ActionTexts* textsFor(const std::string& action) {
  static const ActionTexts start{"starting", "正在启动网络服务", "网络服务已启动", "engine_start_failed",
                                 "网络服务启动失败"};
  static const ActionTexts stop{"stopping", "正在停止网络服务", "网络服务已停止", "engine_stop_failed",
                                "网络服务停止失败"};
  static const ActionTexts reload{"reloading", "正在重载网络服务", "网络服务已重载", "engine_reload_failed",
                                  "网络服务重载失败"};
  if (action == "start") return &start;
  if (action == "stop") return &stop;
  if (action == "reload") return &reload;
  return nullptr;
}

}  // namespace

// A running engine counts as having applied revision 1, the default configRevision of EngineState,
// so status(1) asks for no reload and status(2) does. Zero means nothing was applied yet.
Engine::Engine(bool running) : state_(EngineState::initial(running)) {
  if (running) appliedRevision_ = 1;
}

// Clears the texts of an earlier failure but leaves the warnings, so a DNS warning survives starts
// and stops.
void Engine::setComponents(const std::string& state) {
  for (EngineComponent& c : state_.components) {
    c.state = state;
    c.message.clear();
    c.detail.clear();
  }
}

void Engine::setDnsWarning(std::string warning, std::string warningId) {
  for (EngineComponent& c : state_.components) {
    if (c.name != "dns") continue;
    c.warning = std::move(warning);
    c.warningId = std::move(warningId);
  }
}

// The order of the checks matters. advance comes first so that an operation whose time is up no
// longer blocks a new one. The key is looked up before the busy test, so a retry during a 200 ms
// start gets that start back, while another key gets a 409. A known key returns its operation even
// when the action differs.
Reply Engine::submit(const std::string& action, const std::string& key, uint64_t configRevision) {
  advance();
  const ActionTexts* texts = textsFor(action);
  if (!texts) return errorReply(400, "engine_action_invalid", "服务操作无效");
  if (Operation* earlier = operations_.forKey(key)) return jsonReply(202, Json{{"operation", earlier->toJson()}});
  if (Operation* busy = operations_.running())
    return errorReply(409, "operation_in_progress", "已有服务操作正在进行", Json{{"operationId", busy->id}});

  Operation op;
  op.action = action;
  op.startedAt = nowText();
  op.configRevision = configRevision;
  // A failed engine matches neither case, so both start and stop really run from there; reload
  // always runs.
  bool already = (action == "start" && state_.engine == "running") || (action == "stop" && state_.engine == "stopped");
  if (already) {
    // Stored as already finished: left as "running", it would be picked up by running() and change
    // the engine when it ended.
    op.state = "succeeded";
    op.noop = true;
    op.finishedAt = op.startedAt;
    op.message = action == "start" ? "网络服务已在运行" : "网络服务未在运行";
    return jsonReply(202, Json{{"operation", operations_.add(std::move(op), key).toJson()}});
  }
  op.message = texts->runningMessage;
  op.doneMessage = texts->doneMessage;
  // Time and outcome are copied now, so a later setBehaviour changes only the operations submitted
  // after it.
  op.finishAt = Clock::now() + std::chrono::milliseconds(behaviour_.durationMs);
  op.willSucceed = behaviour_.succeed;
  if (!op.willSucceed) {
    op.failedComponent = behaviour_.failedComponent;
    op.detail = behaviour_.detail;
    op.errorCode = texts->failedCode;
    op.doneMessage = texts->failedMessage;
  }
  // The ID is given inside add and op is moved from, so from here on only the stored operation may
  // be read.
  Operation& stored = operations_.add(std::move(op), key);
  state_.engine = texts->transitional;
  state_.currentOperation = stored.id;
  setComponents(texts->transitional);
  // Even a zero duration answers "running": the operation ends at the next look at the engine.
  return jsonReply(202, Json{{"operation", stored.toJson()}});
}

void Engine::finish(Operation& op) {
  op.finishedAt = nowText();
  op.message = op.doneMessage;
  state_.currentOperation.reset();
  if (op.willSucceed) {
    op.state = "succeeded";
    op.errorCode.clear();
    bool stopped = op.action == "stop";
    state_.engine = stopped ? "stopped" : "running";
    setComponents(state_.engine);
    state_.lastError.clear();
    state_.failedComponent.clear();
    state_.activeHosts = !stopped;
    state_.dnsCacheUsedBytes = stopped ? 0 : 4096;
    // The revision is the one passed to submit. If a reload submitted at revision 3 ends after the
    // configuration moved to 4, 3 counts as applied and status(4) still asks for a reload.
    if (!stopped) {
      ++state_.generation;
      appliedRevision_ = op.configRevision;
    }
  } else {
    op.state = "failed";
    state_.engine = "failed";
    // Must come before the loop: it resets every component, and the loop then marks the failed
    // one. A name that matches no component leaves them all "stopped".
    setComponents("stopped");
    for (EngineComponent& c : state_.components) {
      if (c.name != op.failedComponent) continue;
      c.state = "failed";
      c.message = op.doneMessage;
      c.detail = op.detail;
    }
    state_.lastError = op.detail;
    state_.failedComponent = op.failedComponent;
    state_.activeHosts = false;
  }
}

void Engine::advance() {
  Operation* op = operations_.running();
  if (op && Clock::now() >= op->finishAt) finish(*op);
}

Reply Engine::operation(const std::string& id) {
  advance();
  Operation* op = operations_.find(id);
  if (!op) return errorReply(404, "operation_not_found", "操作不存在", Json{{"operationId", id}});
  return jsonReply(200, Json{{"operation", op->toJson()}});
}

Reply Engine::prepareTrial(uint64_t configRevision) {
  advance();
  // A failed check is kept in the state as well as answered, so status shows it until the next
  // check or endTrial.
  TrialState& t = state_.trial;
  t.checkedAt = nowText();
  t.checkedRevision = configRevision;
  t.currentRevision = configRevision;
  if (trialBehaviour_.fail) {
    t.state = "failed";
    t.failedComponent = trialBehaviour_.failedComponent;
    t.errorCode = "trial_preflight_failed";
    t.detail = trialBehaviour_.detail;
    t.message = "试运行预检未通过";
    return errorReply(409, "trial_preflight_failed", "试运行预检未通过",
                      Json{{"failedComponent", t.failedComponent}, {"detail", t.detail}});
  }
  t.state = "prepared";
  t.failedComponent.clear();
  t.errorCode.clear();
  t.detail.clear();
  t.message = "试运行预检已通过";
  return jsonReply(200, Json{{"trial", t.toJson()}});
}

Reply Engine::endTrial() {
  state_.trial = TrialState{};
  return jsonReply(200, Json{{"trial", state_.trial.toJson()}});
}

Json Engine::status(uint64_t configRevision) {
  advance();
  state_.configRevision = configRevision;
  // Only a running engine can need a reload: with revision 2 applied, status(3) says true while it
  // runs and false once it is stopped.
  state_.reloadRequired = state_.engine == "running" && appliedRevision_ != 0 && appliedRevision_ != configRevision;
  // checkedRevision stays behind, so a difference between the two shows that the configuration
  // changed after the check.
  if (state_.trial.state != "inactive") state_.trial.currentRevision = configRevision;
  return state_.statusJson();
}

}  // namespace nbr::simdaemon
