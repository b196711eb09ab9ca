#!/bin/bash
# The installer's scenarios. Runs INSIDE the test systemd (run.sh starts it there) and refuses to
# run anywhere else: it writes /etc/systemd/system, /var/lib and /usr/local.
# usage: scenarios.sh [NAME...]   (all scenarios when none is named)
set -u
marker=$(cat /etc/nbr-system-test 2>/dev/null || true)
case "$(readlink /proc/1/exe)" in */lib/systemd/systemd) pid1=systemd;; *) pid1=other;; esac
# PID 1 is the test systemd only when it carries the environment run.sh gave it.
tr '\0' '\n' < /proc/1/environ 2>/dev/null | grep -qx container=other || pid1=other
if [ -z "$marker" ] || [ "$pid1" != systemd ] || ! mountpoint -q /srv/share; then
  echo "scenarios.sh: refusing to run outside the test namespace" >&2
  exit 3
fi

BIN=/srv/share/bin
BUNDLES=/opt/nbr-bundles
UNITS=/etc/systemd/system
VARLIB=/var/lib/Nimbarra/app
USRLOCAL=/usr/local/bin/Nimbarra
failures=0
current=""

check() {  # check DESCRIPTION command...
  if "${@:2}"; then echo "  ok   $1"; else echo "  FAIL $1"; failures=$((failures + 1)); fi
}
scenario() { current=$1; echo "== $1"; }

# Runs the installer of a bundle as root on behalf of PKEXEC_UID; sets rc and out.
inst() {  # inst BUNDLE REQUESTER ARGS...
  local b=$1 req=$2; shift 2
  out=$(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin PKEXEC_UID="$req" "$BUNDLES/$b/nbr-service-installer" "$@" 2>&1)
  rc=$?
  echo "     [$b $*] rc=$rc ${out:0:400}"
}

ensure_user() {  # ensure_user UID
  getent passwd "$1" >/dev/null || useradd -m -u "$1" -s /bin/sh "nbr$1"
  local home; home=$(getent passwd "$1" | cut -d: -f6)
  mkdir -p "$home"; chown "$1:$1" "$home"
}

# A bundle whose daemon is the test daemon, started with extra flags (or a script of its own).
mkbundle() {  # mkbundle NAME [--version V] DAEMON-SCRIPT-BODY
  local name=$1; shift
  local version=15.0.9
  if [ "${1:-}" = --version ]; then version=$2; shift 2; fi
  local d=$BUNDLES/$name src=/tmp/src-$name
  rm -rf "$d" "$src"; mkdir -p "$d" "$src"
  printf '#!/bin/sh\n%s\n' "$1" > "$src/nimbarra.cli"; chmod 755 "$src/nimbarra.cli"
  printf '#!/bin/sh\nexit 0\n' > "$src/nimbarra.caddy"; chmod 755 "$src/nimbarra.caddy"
  echo "[rules]" > "$src/NBR_rules.ini"; echo "api" > "$src/iframe_api"; echo "js" > "$src/iframe_api.js"
  "$BIN/nbr-bundle" --version "$version" "$d" nimbarra.cli="$src/nimbarra.cli" nimbarra.caddy="$src/nimbarra.caddy" \
    NBR_rules.ini="$src/NBR_rules.ini" iframe_api="$src/iframe_api" iframe_api.js="$src/iframe_api.js"
  cp "$BIN/nbr-service-installer" "$d/"
  chmod 755 "$d"
}

unit_exe() { sed -n 's/^ExecStart="\([^"]*\)".*/\1/p' "$UNITS/nbr-$1.service" 2>/dev/null | head -1; }
main_pid() { systemctl show -p MainPID --value "nbr-$1.service"; }
active() { systemctl is-active --quiet "nbr-$1.service"; }
enabled() { systemctl is-enabled --quiet "nbr-$1.service" 2>/dev/null; }
wants_link() { [ -L "$UNITS/multi-user.target.wants/nbr-$1.service" ]; }
no_unit() { [ ! -e "$UNITS/nbr-$1.service" ] && [ ! -L "$UNITS/multi-user.target.wants/nbr-$1.service" ] && ! active "$1"; }
no_versions() { [ ! -e "$VARLIB/versions/15.0.9" ] && [ ! -e "$USRLOCAL/versions/15.0.9" ]; }
not_deleted() { ! readlink "/proc/$1/exe" | grep -q deleted; }
says() { grep -qF -- "$1" <<<"$out"; }
# The installer's journal lines reach the journal on their own time: a loaded machine may show
# them a little after the installer has exited.
logged() {  # logged TEXT
  local i
  for i in $(seq 50); do
    journalctl -q -t nbr-service-installer --no-pager | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  return 1
}
is() { [ "$1" = "$2" ]; }
# The daemon's files are read through the control client inside the installer; a running daemon
# of the right version has published its descriptor.
descriptor() { [ -f "/run/nbr/$1/control.json" ]; }

clean_all() {
  for u in 1000 1001; do
    systemctl disable --now "nbr-$u.service" >/dev/null 2>&1
    rm -rf "$UNITS/nbr-$u.service" "$UNITS/nbr-$u.service.d"
  done
  systemctl daemon-reload
  mountpoint -q /var/lib/Nimbarra && umount /var/lib/Nimbarra
  rm -rf /var/lib/Nimbarra "$USRLOCAL" /run/nbr
}

. /srv/share/polkit.sh
. /srv/share/service_scenarios.sh

setup() {
  ensure_user 1000; ensure_user 1001
  mkdir -p "$BUNDLES"; chmod 755 /opt "$BUNDLES"
  mkbundle good 'exec /srv/share/bin/nbr-test-daemon "$@"'
  mkbundle old --version 15.0.8 'exec /srv/share/bin/nbr-test-daemon --report-version 15.0.8 "$@"'
  mkbundle mismatch 'exec /srv/share/bin/nbr-test-daemon --report-version 15.0.7 "$@"'
  mkbundle silent '[ "$1" = --version ] && exit 0; exec sleep 1000'
}

# --- scenarios -----------------------------------------------------------------------------

s_bad_input() {
  scenario bad_input
  local b=$BUNDLES/good/nbr-service-installer
  while IFS='|' read -r want req args msg; do
    # shellcheck disable=SC2086
    out=$(env -i PKEXEC_UID="$req" "$b" $args 2>&1); rc=$?
    check "[$args] by '$req' exits $want" is "$rc" "$want"
    [ -n "$msg" ] && check "[$args] says $msg" says "$msg"
  done <<'T'
2|1000|install 1000|usage: nbr-service-installer install <uid> <auto|usr-local|var-lib> [<config-folder>] | <restart|uninstall> <uid>
2|1000|restart 1000 auto|usage:
2|1000||usage:
2|1000|install 1000 auto /home extra|usage:
1|1001|install 1000 auto|目标 UID 与提权请求用户不一致
1||install 1000 auto|目标 UID 与提权请求用户不一致
1|0|install 0 auto|目标 UID 无效
22|1000|install 1000 AUTO|Linux 后台服务安装位置无效: Linux 后台服务安装位置模式无效
1|1000|Restart 1000|服务动作无效
1|4242|install 4242 auto|无法解析目标本地用户
T
  out=$(setpriv --reuid=1000 --regid=1000 --clear-groups env -i PKEXEC_UID=1000 "$b" install 1000 auto 2>&1); rc=$?
  check "not root exits 1" is "$rc" 1
  check "not root says so" says "服务帮助程序必须由 pkexec 或 sudo 以 root 运行"
  check "nothing installed" no_unit 1000
}

s_install_modes() {
  scenario install_modes
  local mode root
  for row in "var-lib:$VARLIB" "usr-local:$USRLOCAL" "auto:$VARLIB"; do
    mode=${row%%:*}; root=${row#*:}
    clean_all
    inst good 1000 install 1000 "$mode"
    check "$mode: exits 0" is "$rc" 0
    check "$mode: unit runs $root" is "$(unit_exe 1000)" "$root/versions/15.0.9/nimbarra.cli"
    check "$mode: enabled with its .wants link" wants_link 1000
    check "$mode: active" active 1000
    check "$mode: descriptor published" descriptor 1000
    check "$mode: six files" is "$(ls "$root/versions/15.0.9" | wc -l)" 6
    check "$mode: unit mode 0644" is "$(stat -c %a "$UNITS/nbr-1000.service")" 644
  done
  check "location events in the system log" \
    logged '"event":"service_install_location_selected"'
}

s_reinstall_move_restart_uninstall() {
  scenario reinstall_move_restart_uninstall
  clean_all
  inst good 1000 install 1000 var-lib
  local pid; pid=$(main_pid 1000)
  inst good 1000 install 1000 var-lib
  check "reinstall exits 0" is "$rc" 0
  check "reinstall keeps the running daemon" is "$(main_pid 1000)" "$pid"
  check "reinstall keeps the version folder" test -x "$VARLIB/versions/15.0.9/nimbarra.cli"

  inst good 1000 install 1000 usr-local
  check "move exits 0" is "$rc" 0
  check "moved unit runs usr-local" is "$(unit_exe 1000)" "$USRLOCAL/versions/15.0.9/nimbarra.cli"
  check "old version folder removed" test ! -e "$VARLIB/versions/15.0.9"
  check "moved daemon was restarted" test "$(main_pid 1000)" != "$pid"
  check "moved daemon runs from existing files" not_deleted "$(main_pid 1000)"
  check "moved daemon active" active 1000

  pid=$(main_pid 1000)
  inst good 1000 restart 1000
  check "restart exits 0" is "$rc" 0
  check "restart gives a new daemon" test "$(main_pid 1000)" != "$pid"

  inst good 1000 uninstall 1000
  check "uninstall exits 0" is "$rc" 0
  check "no unit, no link, not running" no_unit 1000
  check "no version folder" no_versions
  check "install roots removed when empty" test ! -e "$USRLOCAL"
  inst good 1000 uninstall 1000
  check "uninstall again exits 0" is "$rc" 0
}

s_upgrade() {
  scenario upgrade
  clean_all
  install_old 1000
  inst good 1000 restart 1000
  check "old version answers its restart" is "$rc" 0
  inst good 1000 install 1000 auto
  check "upgrade exits 0" is "$rc" 0
  check "unit runs 15.0.9" is "$(unit_exe 1000)" "$VARLIB/versions/15.0.9/nimbarra.cli"
  check "15.0.8 folder removed" test ! -e "$VARLIB/versions/15.0.8"
  check "active" active 1000
}

# An older version installed the way an older installer left it, running.
install_old() {  # install_old UID
  clean_all
  inst good "$1" install "$1" var-lib
  mkdir -p "$VARLIB/versions/15.0.8"
  cp -a "$BUNDLES/old/." "$VARLIB/versions/15.0.8/"; rm "$VARLIB/versions/15.0.8/nbr-service-installer"
  sed -i 's#/versions/15.0.9/#/versions/15.0.8/#' "$UNITS/nbr-$1.service"
  rm -rf "$VARLIB/versions/15.0.9"
  systemctl daemon-reload; systemctl restart "nbr-$1.service"
}

s_rollback() {
  scenario rollback
  # An upgrade whose daemon never answers, then one that answers with another version: the
  # older install comes back and runs again.
  for b in silent mismatch; do
    install_old 1000
    inst good 1000 restart 1000
    cp "$UNITS/nbr-1000.service" /tmp/unit.before
    local pid; pid=$(main_pid 1000)
    inst $b 1000 install 1000 auto
    check "$b: exits 20" is "$rc" 20
    check "$b: says the handshake failed" says "新控制服务未通过版本握手"
    check "$b: previous unit back" cmp -s /tmp/unit.before "$UNITS/nbr-1000.service"
    check "$b: previous files intact" cmp -s "$BUNDLES/old/nimbarra.cli" "$VARLIB/versions/15.0.8/nimbarra.cli"
    check "$b: new version folder gone" test ! -e "$VARLIB/versions/15.0.9"
    check "$b: previous service running again" active 1000
    check "$b: restarted" test "$(main_pid 1000)" != "$pid"
    inst good 1000 restart 1000
    check "$b: the restored install answers" is "$rc" 0
  done

  # A move to the other location whose daemon never answers: the migration kind, the old
  # location back and running.
  install_old 1000
  inst good 1000 restart 1000
  cp "$UNITS/nbr-1000.service" /tmp/unit.before
  inst silent 1000 install 1000 usr-local
  check "failed migration: exits 27" is "$rc" 27
  check "failed migration: says so" says "Linux 后台服务安装位置迁移失败: 新控制服务未通过版本握手"
  check "failed migration: previous unit back" cmp -s /tmp/unit.before "$UNITS/nbr-1000.service"
  check "failed migration: nothing left in usr-local" test ! -e "$USRLOCAL"
  check "failed migration: previous service running" active 1000
  check "failed migration: rollback logged" \
    logged '"event":"service_install_location_rollback"'

  # On a clean system a failed first install leaves nothing.
  clean_all
  inst mismatch 1000 install 1000 auto
  check "first install, wrong version: exits 20" is "$rc" 20
  check "names both versions" says '控制服务版本为 "15.0.7"，期望 "15.0.9"'
  check "nothing left: unit" no_unit 1000
  check "nothing left: files" test ! -e "$VARLIB/versions"

  # A unit systemd refuses to start.
  clean_all
  mkdir -p "$UNITS/nbr-1000.service.d"
  printf '[Service]\nExecStartPre=/bin/false\n' > "$UNITS/nbr-1000.service.d/refuse.conf"
  inst good 1000 install 1000 var-lib
  check "refused start: exits 1" is "$rc" 1
  check "refused start: says so" says "启动 systemd 服务: systemctl enable --now nbr-1000.service"
  check "refused start: nothing left" no_unit 1000
  check "refused start: no files" test ! -e "$VARLIB/versions"
  rm -rf "$UNITS/nbr-1000.service.d"; systemctl daemon-reload
}

# The installer killed (SIGKILL) between its steps: on entry to a call that changes the machine
# (a file renamed or removed, a folder removed, a process or thread started: systemctl,
# systemd-run). A first run under strace lists those calls; then the installer dies at each chosen
# one in turn, knowing nothing of it: strace delivers the signal. After each kill the status
# shows a state of its own and the same request, run again, ends clean.
KILL_CALLS=rename,renameat,renameat2,unlink,unlinkat,rmdir,clone,clone3,vfork,fork
traced() {  # traced STRACE-ARGS -- REQUESTER ARGS...: the good bundle's installer; sets rc and out
  local sargs=()
  while [ "$1" != -- ]; do sargs+=("$1"); shift; done
  local req=$2; shift 2
  out=$(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin PKEXEC_UID="$req" timeout -s KILL 120 \
    /usr/bin/strace -qq "${sargs[@]}" "$BUNDLES/good/nbr-service-installer" "$@" 2>&1)
  rc=$?
}
# What nbrctl shows in between: one of the states the status reports, in time, never a crash.
state_between() {
  asuser 1000 "timeout 20 $BUNDLES/svc/nbrctl service status"
  local st; st=$(json_field state)
  case "$st" in
    not_installed | installed_offline | online | repair_required | requires_approval) return 0 ;;
  esac
  echo " status:rc=$rc:'$st':${out:0:200}"
}
# A finished install of 15.0.9 for uid 1000 in var-lib, and nothing else there.
clean_install() {
  local files; files=$(ls -A "$VARLIB/versions/15.0.9" 2>&1 | tr '\n' ' ')
  [ "$(unit_exe 1000)" = "$VARLIB/versions/15.0.9/nimbarra.cli" ] || echo -n " unit:$(unit_exe 1000)"
  active 1000 && enabled 1000 || echo -n " not-active-and-enabled"
  [ "$files" = "NBR_rules.ini iframe_api iframe_api.js nbr-service-manifest.json nimbarra.caddy nimbarra.cli " ] ||
    echo -n " files:$files"
  [ "$(ls -A "$VARLIB/versions")" = 15.0.9 ] || echo -n " versions:$(ls -A "$VARLIB/versions" | tr '\n' ' ')"
}
clean_removal() {
  no_unit 1000 || echo -n " unit-left"
  [ ! -e "$VARLIB" ] || echo -n " left:$(find "$VARLIB" | tr '\n' ' ')"
}
# The machine each kill starts from. A recovered run leaves the state the next prepare starts
# from: nothing after an install killed and redone, 15.0.9 installed after an upgrade.
nothing_installed() { clean_all; }
older_installed() {  # 15.0.8 as an older installer left it, running; from 15.0.9 installed
  [ "$(unit_exe 1000)" = "$VARLIB/versions/15.0.9/nimbarra.cli" ] || { install_old 1000; return; }
  mkdir -p "$VARLIB/versions/15.0.8"
  cp -a "$BUNDLES/old/." "$VARLIB/versions/15.0.8/"; rm "$VARLIB/versions/15.0.8/nbr-service-installer"
  sed -i 's#/versions/15.0.9/#/versions/15.0.8/#' "$UNITS/nbr-1000.service"
  rm -rf "$VARLIB/versions/15.0.9"
  systemctl daemon-reload; systemctl restart nbr-1000.service
}
good_installed() { no_unit 1000 || clean_all; inst good 1000 install 1000 var-lib; }

s_killed_installer() {
  scenario killed_installer
  local op args check_after prepare calls name i problems bad total killed
  svc_bundle svc
  for op in install upgrade uninstall; do
    case $op in
      install) prepare=nothing_installed args="install 1000 var-lib" check_after=clean_install ;;
      upgrade) prepare=older_installed args="install 1000 auto" check_after=clean_install ;;
      uninstall) prepare=good_installed args="uninstall 1000" check_after=clean_removal ;;
    esac
    $prepare >/dev/null
    # shellcheck disable=SC2086
    traced -o /tmp/kill-calls -e trace=$KILL_CALLS -- 1000 $args
    check "$op: runs to its end under strace" is "$rc" 0
    # "name index" of each call, the index counting that call's own invocations. A step is a run
    # of file calls or a process start: the installer dies before the last call of each file
    # step, before the process start that follows one, and before its very last call.
    # NBR_KILL_EVERY_CALL=1 kills it at every call instead (slow).
    calls=$(sed -n 's/^\([a-z0-9_]*\)(.*/\1/p' /tmp/kill-calls | awk -v every="${NBR_KILL_EVERY_CALL:-0}" '
      function proc(n) { return n ~ /^(clone|clone3|vfork|fork)$/ }
      { name[NR] = $1; nth[NR] = ++seen[$1] }
      END { for (k = 1; k <= NR; k++)
              if (every || k == NR || proc(name[k]) != proc(name[k+1]) && !proc(name[k]) ||
                  proc(name[k]) && k > 1 && !proc(name[k-1])) print name[k], nth[k] }')
    total=$(wc -l <<<"$calls"); bad=""; killed=0
    while read -r name i; do
      $prepare >/dev/null
      # shellcheck disable=SC2086
      traced -o /dev/null -e trace=$KILL_CALLS -e inject=$name:signal=KILL:when=$i -- 1000 $args
      problems=""
      # A thread the readiness wait did not need this time: that run went to its end.
      case $rc in 137) killed=$((killed + 1)) ;; 0) ;; *) problems+=" rc=$rc:${out:0:200}" ;; esac
      problems+=$(state_between)
      # shellcheck disable=SC2086
      traced -o /dev/null -e trace=none -- 1000 $args
      [ "$rc" = 0 ] || problems+=" next:rc=$rc:${out:0:200}"
      problems+=$($check_after)
      [ -z "$(find "$UNITS" -maxdepth 1 -name '.nbr-*')" ] || problems+=" unit-folder:$(find "$UNITS" -maxdepth 1 -name '.nbr-*')"
      [ -z "$problems" ] || { bad+="$name#$i:$problems; "; echo "     [$op killed at $name#$i]$problems"; }
    done <<<"$calls"
    check "$op: killed at $killed of its $total steps, the next $op ends clean" is "$bad" ""
    check "$op: the kills came" test $((killed * 2)) -gt "$total"
  done
  clean_all
}

s_probes() {
  scenario probes
  clean_all
  mkdir -p /var/lib/Nimbarra
  mount -t tmpfs -o mode=755,noexec nbr-noexec /var/lib/Nimbarra
  inst good 1000 install 1000 var-lib
  check "noexec var-lib: exits 25" is "$rc" 25
  check "noexec var-lib: exec failure named" says "systemd 无法执行候选后台服务"
  check "noexec var-lib: files removed" test ! -e "$VARLIB"
  check "noexec var-lib: no unit" no_unit 1000
  inst good 1000 install 1000 auto
  check "noexec auto: falls back, exits 0" is "$rc" 0
  check "noexec auto: installed in usr-local" is "$(unit_exe 1000)" "$USRLOCAL/versions/15.0.9/nimbarra.cli"
  check "probe fallback logged" \
    logged service_install_location_fallback
  clean_all

  mkdir -p /var/lib/Nimbarra; chown 1000 /var/lib/Nimbarra
  inst good 1000 install 1000 var-lib
  check "user-owned parent: exits 23" is "$rc" 23
  check "user-owned parent: named" says "目录不是 root 所有: /var/lib/Nimbarra"
  check "user-owned parent: no unit" no_unit 1000
  chown 0 /var/lib/Nimbarra; chmod 775 /var/lib/Nimbarra
  mkdir -p /usr/local/bin; chmod 777 /usr/local/bin
  inst good 1000 install 1000 auto
  check "both roots unusable: exits 26" is "$rc" 26
  check "both failures listed, one per line" \
    bash -c 'grep -q "^Linux 后台服务安装位置候选均不可用: var-lib: " <<<"$1" && grep -q "^usr-local: " <<<"$1"' _ "$out"
  chmod 755 /usr/local/bin /var/lib/Nimbarra
  clean_all
}

s_tampering() {
  scenario tampering
  clean_all
  local t=$BUNDLES/tampered
  rm -rf "$t"; cp -a "$BUNDLES/good" "$t"
  printf 'X' | dd of="$t/NBR_rules.ini" bs=1 count=1 conv=notrunc 2>/dev/null
  inst tampered 1000 install 1000 var-lib
  check "changed file: exits 1" is "$rc" 1
  check "changed file: named" says "校验安装资源: 服务资源 NBR_rules.ini 完整性校验失败"
  rm -rf "$t"; cp -a "$BUNDLES/good" "$t"
  mv "$t/iframe_api" /tmp/iframe_api.real; ln -s /tmp/iframe_api.real "$t/iframe_api"
  inst tampered 1000 install 1000 var-lib
  check "link in bundle: exits 1" is "$rc" 1
  check "link in bundle: refused" says "资源不是受信普通文件或大小无效"
  rm -rf "$t"; cp -a "$BUNDLES/good" "$t"
  sed -i 's/"15.0.9"/"15.0.10"/' "$t/nbr-service-manifest.json"
  inst tampered 1000 install 1000 var-lib
  check "other manifest version: refused" says "服务资源版本不匹配: 15.0.10"
  check "nothing installed" no_unit 1000
  check "no files" test ! -e "$VARLIB/versions"

  ln -s /dev/null "$UNITS/nbr-1000.service"
  inst good 1000 install 1000 var-lib
  check "unit link: install refused" says "现有 systemd unit 不是普通文件"
  check "unit link: nothing deployed" test ! -e "$VARLIB/versions"
  inst good 1000 uninstall 1000
  check "unit link: uninstall refused" says "拒绝处理非普通文件: $UNITS/nbr-1000.service"
  rm -f "$UNITS/nbr-1000.service"

  inst good 1000 install 1000 var-lib
  echo tampered >> "$VARLIB/versions/15.0.9/iframe_api.js"
  local pid; pid=$(main_pid 1000)
  inst good 1000 restart 1000
  check "tampered install: restart refused" says "校验已安装服务资源: "
  check "tampered install: service untouched" is "$(main_pid 1000)" "$pid"
  clean_all
}

s_two_users() {
  scenario two_users
  clean_all
  inst good 1000 install 1000 var-lib
  inst good 1001 install 1001 var-lib
  check "second user exits 0" is "$rc" 0
  check "both active" bash -c 'systemctl is-active --quiet nbr-1000.service && systemctl is-active --quiet nbr-1001.service'
  inst good 1000 uninstall 1000
  check "first user's uninstall exits 0" is "$rc" 0
  check "first user's unit gone" no_unit 1000
  check "second user's service still running" active 1001
  check "shared version folder kept" test -x "$VARLIB/versions/15.0.9/nimbarra.cli"
  inst good 1001 restart 1001
  check "second user's install still verifies" is "$rc" 0
  inst good 1001 uninstall 1001
  check "last uninstall removes the folder" test ! -e "$VARLIB/versions/15.0.9"
}

s_foreign_token() {
  scenario foreign_token
  clean_all
  inst good 1000 install 1000 var-lib
  inst good 1001 install 1001 var-lib
  local h0 h1; h0=$(getent passwd 1000 | cut -d: -f6); h1=$(getent passwd 1001 | cut -d: -f6)
  check "token belongs to its user" is "$(stat -c %u "$h0/.config/Nimbarra/control.token")" 1000
  # A second name for 1000's token whose access time tells whether anyone read it.
  local witness=$h0/.token-witness
  ln -f "$h0/.config/Nimbarra/control.token" "$witness"; touch -a -d '2001-01-01 00:00:00' "$witness"
  local atime; atime=$(stat -c %X "$witness")
  local state; state=$(stat -c '%i %u %s %Y' "$h0/.config/Nimbarra/control.token")
  # 1001 points its configuration at 1000's.
  setpriv --reuid=1001 --regid=1001 --clear-groups sh -c "mv '$h1/.config' '$h1/.config.own' && ln -s '$h0/.config' '$h1/.config'"
  inst good 1001 install 1001 var-lib
  check "1000's token never read" is "$(stat -c %X "$witness")" "$atime"
  check "linked token refused: exits 20" is "$rc" 20
  check "1000's token not replaced" is "$(stat -c '%i %u %s %Y' "$h0/.config/Nimbarra/control.token")" "$state"
  rm -f "$h1/.config" "$witness"; mv "$h1/.config.own" "$h1/.config"
  inst good 1001 restart 1001
  check "own token again: restart exits 0" is "$rc" 0
  clean_all
}

s_umask() {
  scenario umask
  clean_all
  rm -rf /var/lib/Nimbarra
  out=$(umask 077; env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin PKEXEC_UID=1000 "$BUNDLES/good/nbr-service-installer" install 1000 var-lib 2>&1); rc=$?
  check "under umask 077: exits 0" is "$rc" 0
  local d
  for d in /var/lib/Nimbarra "$VARLIB" "$VARLIB/versions" "$VARLIB/versions/15.0.9"; do
    check "$d is 755" is "$(stat -c %a "$d")" 755
  done
  check "daemon file 755" is "$(stat -c %a "$VARLIB/versions/15.0.9/nimbarra.cli")" 755
  clean_all
}

s_pkexec() {
  scenario pkexec
  if [ ! -u /usr/bin/pkexec ]; then echo "  skip pkexec is not available"; return; fi
  clean_all
  local rule=/etc/polkit-1/rules.d/10-nbr-test.rules prog=$BUNDLES/good/nbr-service-installer
  local name; name=$(getent passwd 1000 | cut -d: -f1)
  cat > "$rule" <<R
polkit.addRule(function(action, subject) {
  if (action.id == "org.freedesktop.policykit.exec" && subject.user == "$name" &&
      action.lookup("program") == "$prog") return polkit.Result.YES;
});
R
  systemctl restart polkit; sleep 0.5
  out=$(setpriv --reuid=1000 --regid=1000 --clear-groups --reset-env /bin/sh -c "pkexec $prog install 1000 auto" 2>&1); rc=$?
  echo "     [pkexec install] rc=$rc ${out:0:300}"
  check "pkexec install exits 0" is "$rc" 0
  check "pkexec install active" active 1000
  out=$(setpriv --reuid=1000 --regid=1000 --clear-groups --reset-env /bin/sh -c "pkexec $prog uninstall 1001" 2>&1); rc=$?
  check "pkexec for another uid exits 1" is "$rc" 1
  check "pkexec for another uid refused" says "目标 UID 与提权请求用户不一致"
  out=$(setpriv --reuid=1000 --regid=1000 --clear-groups --reset-env /bin/sh -c "pkexec $prog uninstall 1000" 2>&1); rc=$?
  check "pkexec uninstall exits 0" is "$rc" 0
  rm -f "$rule"
  clean_all
}

# What a folder tree holds, with owners and modes: before and after must be the same.
tree_state() {  # tree_state DIR...
  find "$@" -printf '%p %u:%g %m %y %s\n' 2>/dev/null | sort
  find "$@" -type f -exec sha256sum {} + 2>/dev/null | sort
}

# The simulated daemon as root for UID with the given token path, as the unit starts it; returns
# once it has either given up or published its descriptor.
root_daemon() {  # root_daemon UID TOKEN
  local rt=/run/nbr-home-test i
  rm -rf "$rt"
  "$BIN/nbr-test-daemon" --data-dir /var/lib/nbr-home-test --runtime-dir "$rt" --credential-file "$2" \
    --ipc "$rt/control.sock" --allowed-uid "$1" --tcp=true --tcp-address 127.0.0.1:0 >/tmp/root-daemon.log 2>&1 &
  local pid=$!
  for i in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || break
    [ -f "$rt/control.json" ] && break
    sleep 0.05
  done
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  out=$(cat /tmp/root-daemon.log)
  echo "     [root daemon for $1 -> $2] ${out:0:300}"
}

s_home_links() {
  scenario home_links
  clean_all
  local h0 h1; h0=$(getent passwd 1000 | cut -d: -f6); h1=$(getent passwd 1001 | cut -d: -f6)
  local token=$h0/.config/Nimbarra/control.token
  mkdir -p /etc/nbr-victim/Nimbarra; echo "root's" > /etc/nbr-victim/Nimbarra/control.token
  mkdir -p "$h1/.config/Nimbarra"; echo "1001's" > "$h1/.config/Nimbarra/control.token"
  chown -R 1001:1001 "$h1/.config"; chmod 700 "$h1/.config/Nimbarra"; chmod 600 "$h1/.config/Nimbarra/control.token"
  local before; before=$(tree_state /etc "$h1")
  setpriv --reuid=1000 --regid=1000 --clear-groups sh -c "rm -rf '$h0/.config' && mkdir -p '$h0/.config'"
  local target
  for target in /etc/nbr-victim /etc "$h1/.config"; do
    # ~/.config itself, then ~/.config/Nimbarra, point where the user cannot write.
    setpriv --reuid=1000 --regid=1000 --clear-groups sh -c "rm -rf '$h0/.config' && ln -s '$target' '$h0/.config'"
    root_daemon 1000 "$token"
    check "~/.config -> $target: nothing changed there" is "$(tree_state /etc "$h1")" "$before"
    setpriv --reuid=1000 --regid=1000 --clear-groups sh -c "rm -f '$h0/.config' && mkdir '$h0/.config' && ln -s '$target/Nimbarra' '$h0/.config/Nimbarra'"
    root_daemon 1000 "$token"
    check "~/.config/Nimbarra -> $target/Nimbarra: nothing changed there" is "$(tree_state /etc "$h1")" "$before"
    rm -rf "$h0/.config"
  done
  root_daemon 1000 /etc/nbr-victim/Nimbarra/control.token
  check "a token path outside the home is refused" says "is outside the home of uid 1000"
  check "and nothing changed" is "$(tree_state /etc "$h1")" "$before"
  # The user's own link is followed: the token lands where it leads, the user's own.
  setpriv --reuid=1000 --regid=1000 --clear-groups sh -c "mkdir -p '$h0/dotfiles/config' && ln -s dotfiles/config '$h0/.config'"
  root_daemon 1000 "$token"
  check "own link: token written through it" test -s "$h0/dotfiles/config/Nimbarra/control.token"
  check "own link: token is the user's" is "$(stat -c %u:%a "$h0/dotfiles/config/Nimbarra/control.token")" 1000:600
  check "own link: its folder is the user's" is "$(stat -c %u "$h0/dotfiles/config/Nimbarra")" 1000
  rm -rf "$h0/.config" "$h0/dotfiles" /etc/nbr-victim "$h1/.config/Nimbarra" /run/nbr-home-test /var/lib/nbr-home-test
  mkdir -p "$h0/.config"; chown 1000:1000 "$h0/.config"
}

s_linked_config() {
  scenario linked_config
  clean_all
  local h0; h0=$(getent passwd 1000 | cut -d: -f6)
  setpriv --reuid=1000 --regid=1000 --clear-groups sh -c "rm -rf '$h0/.config' '$h0/dotfiles' && mkdir -p '$h0/dotfiles/config' && ln -s dotfiles/config '$h0/.config'"
  inst good 1000 install 1000 var-lib
  check "install exits 0" is "$rc" 0
  check "token in the linked folder, the user's" is "$(stat -c %u "$h0/dotfiles/config/Nimbarra/control.token" 2>&1)" 1000
  inst good 1000 restart 1000
  check "restart exits 0" is "$rc" 0
  asuser 1000 "$BIN/nbrctl status"
  check "the program's status: online" is "$(json_field connection)" online
  rm -rf "$h0/.config" "$h0/dotfiles"; mkdir -p "$h0/.config"; chown 1000:1000 "$h0/.config"
  clean_all
}

s_moved_config() {
  scenario moved_config
  clean_all
  local h0; h0=$(getent passwd 1000 | cut -d: -f6)
  rm -rf "$h0/xdg"
  inst good 1000 install 1000 var-lib /etc
  check "config folder outside the home: exits 1" is "$rc" 1
  check "config folder outside the home: refused" says "用户配置目录不在目标用户目录内"
  check "config folder outside the home: nothing installed" no_unit 1000
  inst good 1000 install 1000 var-lib "$h0/xdg"
  check "install exits 0" is "$rc" 0
  check "token in the moved folder, the user's" is "$(stat -c %u "$h0/xdg/Nimbarra/control.token" 2>&1)" 1000
  inst good 1000 restart 1000
  check "restart exits 0" is "$rc" 0
  asuser 1000 "XDG_CONFIG_HOME=\$HOME/xdg $BIN/nbrctl status"
  check "the program's status: online" is "$(json_field connection)" online
  if have_pkexec; then
    # The program hands its configuration folder to the installer itself.
    clean_all; rm -rf "$h0/xdg"
    svc_bundle svc; polkit_rule 1000 YES
    asuser 1000 "XDG_CONFIG_HOME=\$HOME/xdg $BUNDLES/svc/nbrctl service install --location var-lib"
    check "program's install exits 0" is "$rc" 0
    asuser 1000 "XDG_CONFIG_HOME=\$HOME/xdg $BUNDLES/svc/nbrctl status"
    check "program's install: status online" is "$(json_field connection)" online
    asuser 1000 "XDG_CONFIG_HOME=\$HOME/xdg $BUNDLES/svc/nbrctl service restart"
    check "program's restart exits 0" is "$rc" 0
    polkit_clear
  fi
  rm -rf "$h0/xdg"
  clean_all
}

# A user the system's user database knows but /etc/passwd does not (nss-systemd serves the
# drop-in records).
s_userdb_user() {
  scenario userdb_user
  clean_all
  local uid=4300 home=/home/nbrdb
  mkdir -p /etc/userdb "$home"; chown $uid:$uid "$home"
  cat > /etc/userdb/nbrdb.user <<J
{"userName":"nbrdb","uid":$uid,"gid":$uid,"homeDirectory":"$home","shell":"/bin/sh","disposition":"regular"}
J
  cat > /etc/userdb/nbrdb.group <<J
{"groupName":"nbrdb","gid":$uid,"disposition":"regular"}
J
  ln -sf nbrdb.user /etc/userdb/$uid.user; ln -sf nbrdb.group /etc/userdb/$uid.group
  check "not in /etc/passwd" bash -c "! grep -q ':$uid:' /etc/passwd"
  check "known to the user database" is "$(getent passwd $uid | cut -d: -f6)" "$home"
  inst good $uid install $uid var-lib
  check "install exits 0" is "$rc" 0
  check "active" active $uid
  check "token is the user's" is "$(stat -c %u "$home/.config/Nimbarra/control.token" 2>&1)" $uid
  inst good $uid uninstall $uid
  check "uninstall exits 0" is "$rc" 0
  check "no unit" no_unit $uid
  systemctl disable --now nbr-$uid.service >/dev/null 2>&1; rm -f "$UNITS/nbr-$uid.service"
  rm -rf /etc/userdb "$home"
  clean_all
}

# A systemctl that fails the calls listed in /run/nbr-systemctl-faults, one a line: "once ARGS" or
# "always ARGS" (ARGS joined by spaces); every other call goes to the real one. The installer looks
# commands up along a fixed path that starts with /usr/local/sbin, so it finds this one first, as
# it would find any root-installed systemctl there. No arguments: the wrapper goes again.
systemctl_faults() {  # systemctl_faults [LINE...]
  local w=/usr/local/sbin/systemctl f=/run/nbr-systemctl-faults
  rm -f "$w" "$f"
  [ $# = 0 ] && return
  printf '%s\n' "$@" > "$f"
  mkdir -p /usr/local/sbin
  cat > "$w" <<'W'
#!/bin/sh
f=/run/nbr-systemctl-faults
if [ -f "$f" ] && grep -qxF -- "once $*" "$f"; then
  awk -v l="once $*" '!done && $0 == l { done = 1; next } 1' "$f" > "$f.next" && mv "$f.next" "$f"
  exit 1
fi
if [ -f "$f" ] && grep -qxF -- "always $*" "$f"; then exit 1; fi
exec /usr/bin/systemctl "$@"
W
  chmod 755 "$w"
}

# A bundle of the good daemon whose manifest lists none of the optional files.
mkbundle_lean() {  # mkbundle_lean NAME
  local d=$BUNDLES/$1 src=/tmp/src-$1
  rm -rf "$d" "$src"; mkdir -p "$d" "$src"
  printf '#!/bin/sh\nexec /srv/share/bin/nbr-test-daemon "$@"\n' > "$src/nimbarra.cli"; chmod 755 "$src/nimbarra.cli"
  "$BIN/nbr-bundle" --version 15.0.9 "$d" nimbarra.cli="$src/nimbarra.cli"
  cp "$BIN/nbr-service-installer" "$d/"
  chmod 755 "$d"
}

s_systemctl_failures() {
  scenario systemctl_failures
  local unit=nbr-1000.service pid
  # daemon-reload after the unit is written: the files and the unit go, and only when the reload
  # of the rollback fails too is the rollback reported as failed.
  clean_all
  systemctl_faults "once daemon-reload"
  inst good 1000 install 1000 var-lib; systemctl_faults
  check "reload fails: exits 1" is "$rc" 1
  check "reload fails: says so" says "systemctl daemon-reload: "
  check "reload fails: no unit" no_unit 1000
  check "reload fails: no files" test ! -e "$VARLIB/versions"
  clean_all
  systemctl_faults "always daemon-reload"
  inst good 1000 install 1000 var-lib; systemctl_faults
  check "reload and its rollback fail: exits 21" is "$rc" 21
  check "reload and its rollback fail: says both" \
    says "控制服务安装回退失败: systemctl daemon-reload: exit status 1；回退: systemctl daemon-reload: exit status 1"
  check "reload and its rollback fail: unit file gone" test ! -e "$UNITS/$unit"
  check "reload and its rollback fail: files gone" test ! -e "$VARLIB/versions"

  # is-enabled after the start: the new service is disabled and stopped, or the old one restarted.
  clean_all
  systemctl_faults "once is-enabled --quiet $unit"
  inst good 1000 install 1000 var-lib; systemctl_faults
  check "is-enabled fails: exits 1" is "$rc" 1
  check "is-enabled fails: says so" says "验证 systemd 服务开机启用状态: systemctl is-enabled --quiet $unit"
  check "is-enabled fails: nothing left" no_unit 1000
  check "is-enabled fails: no files" test ! -e "$VARLIB/versions"
  install_old 1000
  cp "$UNITS/$unit" /tmp/unit.before
  systemctl_faults "once is-enabled --quiet $unit"
  inst good 1000 install 1000 var-lib; systemctl_faults
  check "upgrade, is-enabled fails: exits 1" is "$rc" 1
  check "upgrade, is-enabled fails: previous unit back" cmp -s /tmp/unit.before "$UNITS/$unit"
  check "upgrade, is-enabled fails: previous files intact" \
    cmp -s "$BUNDLES/old/nimbarra.cli" "$VARLIB/versions/15.0.8/nimbarra.cli"
  check "upgrade, is-enabled fails: new version folder gone" test ! -e "$VARLIB/versions/15.0.9"
  check "upgrade, is-enabled fails: previous service running" active 1000
  inst good 1000 restart 1000
  check "upgrade, is-enabled fails: the restored install answers" is "$rc" 0
  clean_all
  systemctl_faults "once is-enabled --quiet $unit" "always disable --now $unit"
  inst good 1000 install 1000 var-lib; systemctl_faults
  check "is-enabled and the disable fail: exits 21" is "$rc" 21
  check "is-enabled and the disable fail: says both" \
    says "控制服务安装回退失败: 验证 systemd 服务开机启用状态: systemctl is-enabled --quiet $unit: exit status 1；回退: systemctl disable --now $unit: exit status 1"
  check "is-enabled and the disable fail: unit file gone" test ! -e "$UNITS/$unit"

  # A move whose reload fails: the old location's unit comes back and its daemon never stopped.
  for mode in once always; do
    clean_all
    inst good 1000 install 1000 var-lib
    cp "$UNITS/$unit" /tmp/unit.before; pid=$(main_pid 1000)
    systemctl_faults "$mode daemon-reload"
    inst good 1000 install 1000 usr-local; systemctl_faults
    if [ $mode = once ]; then
      check "move, reload fails: exits 27" is "$rc" 27
      check "move, reload fails: says so" says "Linux 后台服务安装位置迁移失败: systemctl daemon-reload: exit status 1"
      check "move, reload fails: rollback logged" logged '"event":"service_install_location_rollback"'
    else
      check "move, reload and its rollback fail: exits 28" is "$rc" 28
      check "move, reload and its rollback fail: says both" \
        says "Linux 后台服务安装位置迁移回滚失败: systemctl daemon-reload: exit status 1；回滚: systemctl daemon-reload: exit status 1"
    fi
    check "move ($mode): previous unit back" cmp -s /tmp/unit.before "$UNITS/$unit"
    check "move ($mode): nothing left in usr-local" test ! -e "$USRLOCAL/versions"
    check "move ($mode): previous files intact" test -x "$VARLIB/versions/15.0.9/nimbarra.cli"
    check "move ($mode): the daemon never stopped" is "$(main_pid 1000)" "$pid"
  done
  clean_all
}

s_optional_files() {
  scenario optional_files
  local unit=nbr-1000.service dir=$VARLIB/versions/15.0.9 f
  mkbundle_lean lean
  clean_all
  inst good 1000 install 1000 var-lib
  local four="nimbarra.caddy NBR_rules.ini iframe_api iframe_api.js"
  (cd "$dir" && stat -c '%a %n' $four && sha256sum $four) > /tmp/optional.before
  # Over the full install, a lean one that fails after its files are in place.
  systemctl_faults "once is-enabled --quiet $unit"
  inst lean 1000 install 1000 var-lib; systemctl_faults
  check "lean over full, failed: exits 1" is "$rc" 1
  check "lean over full, failed: the four files back as they were" \
    bash -c "cd '$dir' && { stat -c '%a %n' $four && sha256sum $four; } 2>/dev/null | cmp -s - /tmp/optional.before"
  check "lean over full, failed: full manifest back" cmp -s "$BUNDLES/good/nbr-service-manifest.json" "$dir/nbr-service-manifest.json"
  check "lean over full, failed: service running" active 1000
  inst good 1000 restart 1000
  check "lean over full, failed: the full install still verifies" is "$rc" 0
  # And when it succeeds, the four are gone.
  inst lean 1000 install 1000 var-lib
  check "lean over full: exits 0" is "$rc" 0
  for f in $four; do
    check "lean over full: no $f" test ! -e "$dir/$f"
  done
  inst lean 1000 restart 1000
  check "lean over full: the lean install verifies" is "$rc" 0
  clean_all
}

s_resource_not_regular() {
  scenario resource_not_regular
  local unit=nbr-1000.service dir=$VARLIB/versions/15.0.9 pid kind
  for kind in link fifo; do
    clean_all
    inst good 1000 install 1000 var-lib
    cp "$UNITS/$unit" /tmp/unit.before; pid=$(main_pid 1000)
    echo "not the rules" > /tmp/elsewhere.ini; chmod 600 /tmp/elsewhere.ini
    rm "$dir/NBR_rules.ini"
    if [ $kind = link ]; then ln -s /tmp/elsewhere.ini "$dir/NBR_rules.ini"; else mkfifo "$dir/NBR_rules.ini"; fi
    inst good 1000 install 1000 var-lib
    check "$kind target: exits 1" is "$rc" 1
    check "$kind target: refused" says "现有 systemd unit 不是普通文件"
    if [ $kind = link ]; then
      check "link target: still the same link" is "$(readlink "$dir/NBR_rules.ini")" /tmp/elsewhere.ini
    else
      check "fifo target: still a fifo" test -p "$dir/NBR_rules.ini"
    fi
    check "$kind target: what it points at untouched" \
      bash -c '[ "$(cat /tmp/elsewhere.ini)" = "not the rules" ] && [ "$(stat -c %a /tmp/elsewhere.ini)" = 600 ]'
    check "$kind target: other files untouched" cmp -s "$BUNDLES/good/iframe_api" "$dir/iframe_api"
    check "$kind target: unit untouched" cmp -s /tmp/unit.before "$UNITS/$unit"
    check "$kind target: service untouched" is "$(main_pid 1000)" "$pid"
  done
  rm -f /tmp/elsewhere.ini
  clean_all
}

. /srv/share/transient_scenarios.sh
. /srv/share/backend_scenarios.sh
. /srv/share/package_scenarios.sh

# A clean Debian root (run.sh --packages) has none of the test programs, only the packages.
if [ -e /etc/nbr-clean-root ]; then
  all="package_install"
else
  setup >/dev/null
  all="bad_input install_modes reinstall_move_restart_uninstall upgrade rollback killed_installer probes tampering two_users foreign_token umask pkexec
       systemctl_failures optional_files resource_not_regular
       service_manager service_refusals service_terminal_command planted_resources noexec_staging transient transient_copy
       backend_fresh backend_upgrade backend_wait backend_integrity backend_actions backend_frontend backend_settings
       home_links linked_config moved_config userdb_user"
fi
for s in ${*:-$all}; do "s_$s"; done
echo "failures: $failures"
[ "$failures" = 0 ]
