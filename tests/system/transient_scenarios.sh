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
  # child cannot be killed by the user; the manager keeps it, to adopt it when it comes online or
  # to shut it down through its control connection, rather than leave it unowned.
  t_probe --bundle "$BUNDLES/silent" --ready-timeout-ms 3000 ensure owns
  check "silent: times out" is "$(t_line ensure)" "error: 等待临时后端进程就绪超时"
  check "silent: after 3 s, well before 20 s" t_between "$(t_line ensure-ms)" 2900 8000
  check "silent: still owned" is "$(t_line owns)" true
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

# What root runs for a session-only daemon is out of the user's reach from approval until the
# daemon ends: the user's own staging copy may change under it, and nothing follows.
t_cmd_arg() {  # t_cmd_arg PID FLAG: the value after FLAG on the process's command line
  tr '\0' '\n' < "/proc/$1/cmdline" | sed -n "/^$2\$/{n;p;q}"
}
# The path and every folder above it are root's and writable by nobody else.
t_root_only() {  # t_root_only PATH
  local p=$1 st
  [ -e "$p" ] || return 1
  while :; do
    st=$(stat -c '%u %a' "$p") || return 1
    [ "${st%% *}" = 0 ] && (( (8#${st#* } & 8#022) == 0 )) || { echo "     not root's alone: $p ($st)"; return 1; }
    [ "$p" = / ] && return 0
    p=$(dirname "$p")
  done
}
t_copies() { ls -d /run/nbr-transient/1000-* /var/lib/Nimbarra/transient/1000-* 2>/dev/null; }
# Runs the probe in the background until the daemon is online, holding it there until t_release.
t_hold() {  # t_hold ARGS...
  rm -f /tmp/nbr-release /tmp/nbr-probe.out
  setpriv --reuid=1000 --regid=1000 --clear-groups --reset-env "$BIN/nbr-transient-probe" \
    --hold-file /tmp/nbr-release "$@" > /tmp/nbr-probe.out 2>&1 &
  hold_pid=$!
  local i
  for i in $(seq 600); do grep -q '^ensure-ms:' /tmp/nbr-probe.out && return 0; sleep 0.1; done
  return 1
}
t_release() {
  touch /tmp/nbr-release; wait "$hold_pid"; rc=$?
  out=$(cat /tmp/nbr-probe.out)
  echo "     [probe held] rc=$rc $(tr '\n' '|' <<<"${out:0:600}")"
}

s_transient_copy() {
  scenario transient_copy
  if [ ! -u /usr/bin/pkexec ]; then echo "  skip pkexec is not available"; return; fi
  clean_all; polkit_rule 1000 YES
  local home; home=$(getent passwd 1000 | cut -d: -f6)
  # The test daemon itself as nimbarra.cli, so that /proc/PID/exe names the file root runs.
  local b=$BUNDLES/binary src=/tmp/src-binary
  rm -rf "$b" "$src"; mkdir -p "$b" "$src"
  cp "$BIN/nbr-test-daemon" "$src/nimbarra.cli"
  printf '#!/bin/sh\nexit 0\n' > "$src/nimbarra.caddy"; chmod 755 "$src/nimbarra.caddy"
  echo "[rules]" > "$src/NBR_rules.ini"; echo "api" > "$src/iframe_api"; echo "js" > "$src/iframe_api.js"
  "$BIN/nbr-bundle" "$b" nimbarra.cli="$src/nimbarra.cli" nimbarra.caddy="$src/nimbarra.caddy" \
    NBR_rules.ini="$src/NBR_rules.ini" iframe_api="$src/iframe_api" iframe_api.js="$src/iframe_api.js"
  cp "$BIN/nbr-service-installer" "$b/"; chmod 755 "$b"
  rm -rf "$home/bundle"; cp -a "$b" "$home/bundle"; chown -R 1000:1000 "$home/bundle"

  local pid exe caddy rules dir rulesSum caddySum
  rulesSum=$(sha256sum < "$b/NBR_rules.ini"); caddySum=$(sha256sum < "$b/nimbarra.caddy")
  check "user bundle: online and held" t_hold --bundle "$home/bundle" ensure status hold status stop owns
  pid=$(pgrep -f -- '--control-only' | head -1)
  exe=$(readlink "/proc/$pid/exe"); caddy=$(t_cmd_arg "$pid" --caddy); rules=$(t_cmd_arg "$pid" --rules)
  dir=$(dirname "$exe")
  echo "     daemon $pid runs $exe, --caddy $caddy, --rules $rules"
  check "copy: the daemon's program is root's alone" t_root_only "$exe"
  check "copy: its --caddy is root's alone" t_root_only "$caddy"
  check "copy: its --rules is root's alone" t_root_only "$rules"
  check "copy: all three in one folder under /run" \
    bash -c "[[ '$dir' == /run/nbr-transient/1000-* && '$(dirname "$caddy")' == '$dir' && '$(dirname "$rules")' == '$dir' ]]"
  # The user rewrites the staging copy pkexec ran from and the bundle itself.
  asuser 1000 'for d in /tmp/nimbarra-1000-* "$HOME/bundle"; do
                 printf "#!/bin/sh\necho swapped\n" > "$d/nimbarra.caddy"; echo swapped > "$d/NBR_rules.ini"; done'
  check "swap: the daemon's --rules unchanged" is "$(sha256sum < "$rules")" "$rulesSum"
  check "swap: the daemon's --caddy unchanged" is "$(sha256sum < "$caddy")" "$caddySum"
  asuser 1000 "echo swapped > '$rules'"
  check "swap: the user cannot write the copy" is "$(sha256sum < "$rules")" "$rulesSum"
  t_release
  check "held daemon: still online after the swap" is "$(sed -n 's/^status: //p' <<<"$out" | tail -1)" "online 15.0.9"
  check "held daemon: stop ok" is "$(t_line stop)" ok
  check "stop: the daemon's folder removed" test ! -e "$dir"
  check "stop: no copy left" is "$(t_copies)" ""
  check "stop: staging removed" t_no_staging
  check "stop: daemon gone" is "$(pgrep -f -- '--control-only')" ""

  # A /run mounted noexec (as an initramfs may leave it): the copy goes to a root-owned folder
  # that can run programs.
  rm -rf "$home/bundle"; cp -a "$b" "$home/bundle"; chown -R 1000:1000 "$home/bundle"
  mkdir -p /run/nbr-transient; mount -t tmpfs -o mode=755,noexec nbr-noexec /run/nbr-transient
  t_probe --bundle "$home/bundle" ensure status stop
  check "noexec /run: online" is "$(t_line status)" "online 15.0.9"
  check "noexec /run: stop ok" is "$(t_line stop)" ok
  check "noexec /run: no copy left" is "$(t_copies)" ""
  umount /run/nbr-transient

  # Root writes the token only inside the user's home, and runs only the one runtime folder.
  local inst=$b/nbr-service-installer
  while IFS='|' read -r want args msg; do
    # shellcheck disable=SC2086
    out=$(env -i PKEXEC_UID=1000 "$inst" $args 2>&1); rc=$?
    check "[$args] exits $want" is "$rc" "$want"
    check "[$args] says $msg" says "$msg"
  done <<T
2|transient 1000 /run/nbr/1000|usage:
1|transient 1000 /run/nbr/1001 $home/.config/Nimbarra/control.token|临时后端运行目录无效
1|transient 1000 /run/nbr/1000 /etc/shadow|临时后端凭据文件路径无效
1|transient 1000 /run/nbr/1000 $home/../nbr1001/.config/Nimbarra/control.token|临时后端凭据文件路径无效
1|transient 1001 /run/nbr/1001 /home/nbr1001/t|目标 UID 与提权请求用户不一致
T
  check "refused: nothing copied" is "$(t_copies)" ""
  check "refused: nothing runs" is "$(pgrep -f -- '--control-only')" ""

  polkit_clear; rm -rf "$home/bundle" "$b" "$src"
  clean_all
}
