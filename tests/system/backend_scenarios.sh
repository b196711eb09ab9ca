# The program owns its backend: start-up reconciliation and the maintenance methods of the real
# control service (nbr-backend-probe: real service manager, session-only daemon, pkexec and
# installer) as uid 1000. Sourced by scenarios.sh, after polkit.sh.

OWN=$BUNDLES/own
b_setup() {  # the 15.0.9 bundle with the probe beside it
  rm -rf "$OWN"; cp -a "$BUNDLES/good" "$OWN"; cp "$BIN/nbr-backend-probe" "$OWN/"
}
probe() {  # probe STEP...   as uid 1000; sets rc and out
  asuser 1000 "$OWN/nbr-backend-probe $*"
  echo "     [probe $*] rc=$rc $(grep -v '^event: nbr:\(logs\|connections\)' <<<"$out" | tr '\n' '|' | cut -c1-700)"
}
pline() { sed -n "s/^$1: //p" <<<"$out" | head -1; }
# The session-only daemon runs (started through pkexec with --control-only).
session_daemon() { pgrep -f -- "--control-only" >/dev/null; }
no_session_daemon() {
  local i; for i in $(seq 50); do session_daemon || return 0; sleep 0.1; done; return 1
}
end_session_daemon() { pkill -f -- "--control-only"; no_session_daemon; }
handoff_record() { echo "$(getent passwd 1000 | cut -d: -f6)/.cache/Nimbarra/backend-handoff.json"; }
status_is() {  # status_is CONNECTION VERSION [ENGINE]
  local s; s=$(pline status)
  [ "$(cut -d' ' -f1 <<<"$s")" = "$1" ] && [ "$(cut -d' ' -f2 <<<"$s")" = "$2" ] &&
    { [ -z "${3:-}" ] || [ "$(cut -d' ' -f3 <<<"$s")" = "$3" ]; }
}

s_backend_fresh() {
  scenario backend_fresh
  if ! have_pkexec; then echo "  skip pkexec is not available"; return; fi
  clean_all; end_session_daemon; b_setup; polkit_rule 1000 YES
  probe startup status
  check "fresh: handoff completed" is "$(pline handoff)" completed
  check "fresh: a session daemon of the own version serves" status_is online 15.0.9
  check "fresh: it runs for the session" session_daemon
  check "fresh: nothing installed" no_unit 1000
  check "fresh: no handoff record" test ! -e "$(handoff_record)"
  # Quitting shuts down a session daemon whose network service is stopped.
  probe status shutdown
  check "quit: the stopped session daemon went with the program" no_session_daemon
  polkit_clear; clean_all
}

s_backend_upgrade() {
  scenario backend_upgrade
  if ! have_pkexec; then echo "  skip pkexec is not available"; return; fi
  clean_all; end_session_daemon; b_setup
  install_old 1000
  check "old service installed and running" active 1000
  polkit_rule 1000 YES
  probe startup status
  check "upgrade: handoff completed" is "$(pline handoff)" completed
  check "upgrade: the unit runs the own version" is "$(unit_exe 1000)" "$VARLIB/versions/15.0.9/nimbarra.cli"
  check "upgrade: online with the own version, network service running" status_is online 15.0.9 running
  check "upgrade: no session daemon" no_session_daemon
  check "upgrade: record removed" test ! -e "$(handoff_record)"
  check "upgrade: the page heard of it" bash -c "grep -q '^event: nbr:backend-handoff-complete {\"success\":true}' <<<'$out'"
  polkit_clear; clean_all
}

s_backend_wait() {
  scenario backend_wait
  if ! have_pkexec; then echo "  skip pkexec is not available"; return; fi
  clean_all; end_session_daemon; b_setup
  inst good 1000 install 1000 var-lib
  systemctl stop nbr-1000.service
  polkit_rule 1000 YES
  local runs; runs=$(pkexec_runs)
  ( sleep 2; systemctl start nbr-1000.service ) &
  probe startup status
  wait
  check "down service: handoff completed" is "$(pline handoff)" completed
  check "down service: kept once it came up" status_is online 15.0.9
  check "down service: nothing run through pkexec" is "$(pkexec_runs)" "$runs"
  check "down service: no session daemon" no_session_daemon
  polkit_clear; clean_all
}

s_backend_integrity() {
  scenario backend_integrity
  if ! have_pkexec; then echo "  skip pkexec is not available"; return; fi
  clean_all; end_session_daemon; b_setup
  inst good 1000 install 1000 var-lib
  echo "# changed" >> "$VARLIB/versions/15.0.9/NBR_rules.ini"
  polkit_rule 1000 YES
  local runs before; runs=$(pkexec_runs); before=$(main_pid 1000)
  probe startup
  check "damaged: handoff failed with the repair message" is "$(pline handoff)" \
    "failed: 新版本后端交接未完成：检测到 systemd 受管版本目录损坏，已暂停自动交接；请在“设置 > 系统 > 后台服务维护”中选择“修复服务”或“重置服务安装”"
  check "damaged: nothing run through pkexec" is "$(pkexec_runs)" "$runs"
  check "damaged: the service was left alone" is "$(main_pid 1000)" "$before"
  polkit_clear; clean_all
}

s_backend_actions() {
  scenario backend_actions
  if ! have_pkexec; then echo "  skip pkexec is not available"; return; fi
  clean_all; end_session_daemon; b_setup; polkit_rule 1000 YES
  probe startup install status restart uninstall status
  check "actions: install succeeded" is "$(sed -n 's/^install: //p' <<<"$out" | python3 -c 'import json,sys; print(json.load(sys.stdin)["success"])')" True
  check "actions: restart succeeded" is "$(sed -n 's/^restart: //p' <<<"$out" | python3 -c 'import json,sys; print(json.load(sys.stdin)["success"])')" True
  check "actions: uninstall succeeded" is "$(sed -n 's/^uninstall: //p' <<<"$out" | python3 -c 'import json,sys; print(json.load(sys.stdin)["success"])')" True
  check "actions: the service is gone" no_unit 1000
  check "actions: a session daemon serves again" bash -c "sed -n 's/^status: //p' <<<'$out' | tail -1 | grep -q '^online 15.0.9 '"
  # Stop and quit: the answer first, the quit about 150 ms later, the network service stopped.
  probe stop-and-quit
  check "stop and quit: answered success" bash -c "grep -q '^stop-and-quit: {\"success\":true' <<<'$out'"
  local ms; ms=$(pline quit-after-ms)
  check "stop and quit: quit ${ms} ms after the answer" bash -c "[ '$ms' != never ] && [ '$ms' -ge 100 ] && [ '$ms' -le 1000 ]"
  check "stop and quit: the session daemon stopped" no_session_daemon
  polkit_clear; clean_all
}

# The real program under Xvfb, driven through WebKitWebDriver as user 1000.
can_drive_program() {
  if ! have_pkexec; then echo "  skip pkexec is not available"; return 1; fi
  if ! command -v xvfb-run >/dev/null || ! command -v WebKitWebDriver >/dev/null; then
    echo "  skip no Xvfb or WebKitWebDriver"; return 1
  fi
}
# An old service installed, the program's own build beside the new resources, installs allowed,
# and an artefacts folder the user can write: ART.
program_setup() {  # program_setup ART
  clean_all; end_session_daemon; b_setup
  cp /srv/share/program/frontend /srv/share/program/frontend-window "$OWN/"
  install_old 1000
  polkit_rule 1000 YES
  rm -rf "$1"; mkdir -p "$1"; chown 1000:1000 "$1"
}
# Runs frontend_system.py with ARGS; sets rc and out, and shows the program's log on a failure.
drive_program() {  # drive_program LABEL ART [ARGS...]
  local label=$1 art=$2; shift 2
  asuser 1000 "cd /tmp && xvfb-run -a -s '-screen 0 1280x800x24' dbus-run-session -- \
    python3 /srv/share/frontend_system.py --frontend $OWN/frontend --artifacts $art $*"
  echo "     [$label] rc=$rc $(grep -E '^(ok|FAIL)' <<<"$out" | tr '\n' '|')"
  [ "$rc" = 0 ] || tail -40 "$art/driver-and-program.log" 2>/dev/null | sed 's/^/       | /'
}

# The real program: started by the user with an old service installed, its page ends online with
# the own version and the service upgraded.
s_backend_frontend() {
  scenario backend_frontend
  can_drive_program || return 0
  local art=/tmp/frontend-system
  program_setup "$art"
  drive_program program "$art"
  check "program: its page shows the own version online, service installed" is "$rc" 0
  check "program: the unit runs the own version" is "$(unit_exe 1000)" "$VARLIB/versions/15.0.9/nimbarra.cli"
  polkit_clear; clean_all
}

# The settings page's service section in the real program: a restart through pkexec, then, with
# no authorisation agent, a refused reset that the page reports (with the terminal commands when
# the installation allows them).
s_backend_settings() {
  scenario backend_settings
  can_drive_program || return 0
  local art=/tmp/settings-system
  program_setup "$art"
  drive_program restart "$art" --page-check restart
  check "settings: the page restarted the service" is "$rc" 0
  polkit_clear
  drive_program terminal "$art" --page-check terminal
  check "settings: without an agent the page reports the refused reset" is "$rc" 0
  check "settings: the refused reset left the unit in place" is "$(unit_exe 1000)" "$VARLIB/versions/15.0.9/nimbarra.cli"
  clean_all
}
