# The session-only daemon: nbr-transient-probe (the real manager, client and pkexec launcher) run
# as uid 1000, allowed by a polkit rule. Sourced by scenarios.sh, which provides check, scenario,
# mkbundle, clean_all, BUNDLES and BIN, and polkit.sh.

t_probe() {  # t_probe ARGS...; sets rc and out
  out=$(setpriv --reuid=1000 --regid=1000 --clear-groups --reset-env "$BIN/nbr-transient-probe" "$@" 2>&1); rc=$?
  echo "     [probe $*] rc=$rc $(tr '\n' '|' <<<"${out:0:600}")"
}
t_line() { sed -n "s/^$1: //p" <<<"$out" | head -1; }
t_between() { [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; }
t_daemons() { pgrep -f "$1" | tr '\n' ' '; }
# Ends what the scenario left running (started here, by pid).
t_end() {  # t_end PATTERN
  local p
  for p in $(pgrep -f "$1"); do kill "$p" 2>/dev/null; done
  for p in $(seq 50); do [ -z "$(pgrep -f "$1")" ] && return 0; sleep 0.1; done
  return 1
}
t_no_staging() { ! ls -d /tmp/nimbarra-1000-* >/dev/null 2>&1; }

s_transient() {
  scenario transient
  if [ ! -u /usr/bin/pkexec ]; then echo "  skip pkexec is not available"; return; fi
  clean_all; polkit_rule 1000 YES  # any program: a staged path is not known in advance
  local home; home=$(getent passwd 1000 | cut -d: -f6)

  # Root-owned bundle: runs in place, answers, is owned, and stops through the shutdown call.
  t_probe --bundle "$BUNDLES/good" ensure owns status descriptor stop owns status
  check "in place: ensure ok" is "$(t_line ensure)" ok
  check "in place: ran from the bundle" is "$(t_line run-dir)" "$BUNDLES/good"
  check "in place: owned" is "$(t_line owns)" true
  check "in place: online with 15.0.9" is "$(t_line status)" "online 15.0.9"
  check "in place: user's descriptor published" is "$(t_line descriptor)" "present 0"
  check "in place: stop ok" is "$(t_line stop)" ok
  check "in place: nothing owned after stop" is "$(sed -n 's/^owns: //p' <<<"$out" | tail -1)" false
  check "in place: daemon gone" is "$(t_daemons nbr-test-daemon)" ""
  check "in place: nothing staged" t_no_staging

  # A bundle the user owns: staged under /tmp, verified again, removed when the daemon ends.
  rm -rf "$home/bundle"; cp -a "$BUNDLES/good" "$home/bundle"; chown -R 1000:1000 "$home/bundle"
  t_probe --bundle "$home/bundle" ensure status stop
  check "user bundle: ensure ok" is "$(t_line ensure)" ok
  check "user bundle: ran from a staging copy" bash -c "[[ '$(t_line run-dir)' == /tmp/nimbarra-1000-* ]]"
  check "user bundle: online" is "$(t_line status)" "online 15.0.9"
  check "user bundle: stop ok" is "$(t_line stop)" ok
  check "user bundle: staging removed" t_no_staging
  echo "changed" >> "$home/bundle/NBR_rules.ini"
  t_probe --bundle "$home/bundle" ensure
  check "changed user bundle refused" is "$(t_line ensure)" "error: 临时后端进程资源完整性校验失败"
  check "changed user bundle: nothing ran" is "$(t_daemons nbr-test-daemon)" ""

  # A daemon that never answers: the wait ends at the shrunk deadline with its reason. The root
  # child cannot be killed by the user; the manager gives it up rather than claim it ended.
  t_probe --bundle "$BUNDLES/silent" --ready-timeout-ms 3000 ensure owns
  check "silent: times out" is "$(t_line ensure)" "error: 等待临时后端进程就绪超时"
  check "silent: after 3 s, well before 20 s" t_between "$(t_line ensure-ms)" 2900 8000
  check "silent: not owned" is "$(t_line owns)" false
  echo "     root child left by the user's kill: $(t_daemons 'sleep 1000')"
  check "silent: leftover ended by root" t_end "sleep 1000"

  # Another version already answering: refused, nothing started; the same version is kept.
  t_probe --bundle "$BUNDLES/good" ensure
  t_probe --bundle "$BUNDLES/good" --version 15.0.8 ensure owns
  check "other version refused" is "$(t_line ensure)" "error: 已有后端版本与当前前端不一致，拒绝并行启动临时后端"
  check "other version: one daemon" is "$(pgrep -fc nbr-test-daemon)" 1
  t_probe --bundle "$BUNDLES/good" ensure owns
  check "already online: ok" is "$(t_line ensure)" ok
  check "already online: not owned" is "$(t_line owns)" false
  check "already online: no run" is "$(t_line run-dir)" ""
  check "leftover daemon ended by root" t_end nbr-test-daemon

  polkit_clear; rm -rf "$home/bundle"
  systemctl restart polkit
  clean_all
}
