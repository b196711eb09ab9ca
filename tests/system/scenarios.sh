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
2|1000|install 1000|usage: nbr-service-installer install <uid> <auto|usr-local|var-lib> | <restart|uninstall> <uid>
2|1000|restart 1000 auto|usage:
2|1000||usage:
2|1000|install 1000 auto extra|usage:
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
  # 1001 points its configuration at 1000's.
  setpriv --reuid=1001 --regid=1001 --clear-groups sh -c "mv '$h1/.config' '$h1/.config.own' && ln -s '$h0/.config' '$h1/.config'"
  inst good 1001 install 1001 var-lib
  check "1000's token never read" is "$(stat -c %X "$witness")" "$atime"
  check "linked token refused: exits 20" is "$rc" 20
  check "linked token named" says "控制凭据路径包含符号链接"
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

. /srv/share/transient_scenarios.sh
. /srv/share/backend_scenarios.sh
. /srv/share/package_scenarios.sh

# A clean Debian root (run.sh --packages) has none of the test programs, only the packages.
if [ -e /etc/nbr-clean-root ]; then
  all="package_install"
else
  setup >/dev/null
  all="bad_input install_modes reinstall_move_restart_uninstall upgrade rollback probes tampering two_users foreign_token umask pkexec
       service_manager service_refusals service_terminal_command planted_resources noexec_staging transient
       backend_fresh backend_upgrade backend_wait backend_integrity backend_actions backend_frontend backend_settings"
fi
for s in ${*:-$all}; do "s_$s"; done
echo "failures: $failures"
[ "$failures" = 0 ]
