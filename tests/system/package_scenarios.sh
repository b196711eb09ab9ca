# The Debian packages on a clean Debian root (run.sh --packages): installed with apt-get, the
# program started hidden by a user owns its backend from the installed files, the service goes
# in and out through nbrctl, and removing the packages leaves nothing of ours behind. Sourced by
# scenarios.sh, after polkit.sh.

PKG_DEBS=/srv/share/debs
PKG_RES=/usr/lib/Nimbarra/resources

# Every path of the root file system but the system's own state (package database, caches, logs,
# the journal, services' private temporary folders) and the users' homes.
pkg_files() {
  find / -xdev \( -path /home -o -path /root -o -path /srv -o -path /var/log -o -path /var/cache -o -path /var/tmp \
    -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/lib/systemd \) -prune -o -print | sort
}

# Processes whose executable ends in SUFFIX (no procps in the root).
pkg_pids() {  # pkg_pids SUFFIX
  local p e
  for p in /proc/[0-9]*; do
    e=$(readlink "$p/exe" 2>/dev/null) && [[ $e == *"$1" ]] && echo "${p#/proc/}"
  done
}
pkg_session_daemon() {
  local p
  for p in $(pkg_pids /nimbarra.cli); do tr '\0' ' ' < "/proc/$p/cmdline" | grep -q -- --control-only && return 0; done
  return 1
}
pkg_no_session_daemon() {
  local i; for i in $(seq 50); do pkg_session_daemon || return 0; sleep 0.1; done; return 1
}

# The installed program, started hidden by uid 1000 in a session bus of its own.
pkg_start() {  # pkg_start LOG
  setpriv --reuid=1000 --regid=1000 --clear-groups --reset-env /bin/sh -c \
    'cd && exec dbus-run-session -- nimbarra --startup-hidden' > "$1" 2>&1 &
  PKG_SESSION=$!
}
pkg_quit() {
  local p i
  for p in $(pkg_pids /usr/lib/Nimbarra/frontend); do kill -TERM "$p"; done
  for i in $(seq 100); do kill -0 "$PKG_SESSION" 2>/dev/null || break; sleep 0.1; done
  ! kill -0 "$PKG_SESSION" 2>/dev/null
}

# nbrctl's status of the control connection, until it is online with the own version.
pkg_online() {
  local i
  for i in $(seq 120); do
    asuser 1000 "nbrctl status"
    [ "$rc" = 0 ] && grep -q '"daemonVersion": "15.0.9"' <<<"$out" && return 0
    sleep 0.5
  done
  echo "     [nbrctl status] rc=$rc ${out:0:300}"
  return 1
}
pkg_field() { grep -q "\"$1\": $2" <<<"$out"; }  # pkg_field KEY JSON-VALUE

s_package_install() {
  scenario package_install
  if [ ! -e /etc/nbr-clean-root ]; then echo "  skip needs the clean root (run.sh BUILD --packages)"; return; fi
  check "the root has no compiler and no -dev package" \
    bash -c '! command -v c++ && ! dpkg-query -W -f "\${Package}\n" | grep -q -- "-dev\$"'
  ensure_user 1000
  pkg_files > /tmp/files.before

  out=$(cd "$PKG_DEBS" && DEBIAN_FRONTEND=noninteractive apt-get install -y ./nimbarra_*.deb ./nimbarra-simulated-daemon_*.deb 2>&1)
  rc=$?
  echo "     [apt-get install] rc=$rc $(tail -2 <<<"$out" | tr '\n' '|')"
  check "apt-get install of both packages exits 0" is "$rc" 0
  local f
  for f in /usr/bin/nimbarra /usr/bin/nbrctl /usr/lib/Nimbarra/frontend /usr/lib/Nimbarra/frontend-window \
           "$PKG_RES/nbr-service-installer" "$PKG_RES/nimbarra.cli" "$PKG_RES/nbr-service-manifest.json" \
           /usr/share/applications/Nimbarra.desktop /usr/share/icons/hicolor/512x512/apps/com.harrowfen.nimbarra.png; do
    check "installed $f" test -e "$f"
  done
  for f in /usr/lib/Nimbarra/frontend /usr/lib/Nimbarra/frontend-window /usr/bin/nbrctl "$PKG_RES/nimbarra.cli"; do
    check "every library of $f is there" bash -c "ldd '$f' >/dev/null && ! ldd '$f' | grep -q 'not found'"
  done

  # First start: nothing installed, so the program starts a session daemon through pkexec.
  polkit_rule 1000 YES
  pkg_start /tmp/program-1.log
  check "hidden start: online with the own version" pkg_online
  check "hidden start: a session daemon serves" pkg_session_daemon
  check "hidden start: no service installed" no_unit 1000
  check "quit: the program ends" pkg_quit
  check "quit: the session daemon went with it" pkg_no_session_daemon

  asuser 1000 "nbrctl service install"
  echo "     [nbrctl service install] rc=$rc $(tr -d '\n' <<<"$out" | cut -c1-300)"
  check "nbrctl service install succeeds" is "$rc" 0
  # Files only root can change are run where the package put them, not from a copy.
  check "pkexec ran the package's installer in place" is "$(pkexec_last_program)" "$PKG_RES/nbr-service-installer"
  check "the unit runs the daemon from the installed location" is "$(unit_exe 1000)" "$VARLIB/versions/15.0.9/nimbarra.cli"
  check "the unit is active" active 1000
  local pid; pid=$(main_pid 1000)

  # Second start: the program keeps the installed service.
  pkg_start /tmp/program-2.log
  check "second start: online with the own version" pkg_online
  asuser 1000 "nbrctl service status"
  echo "     [nbrctl service status] rc=$rc $(tr -d '\n' <<<"$out" | cut -c1-200)"
  # The service's status comes from its files alone; "online" is the connection's, checked above.
  check "second start: 15.0.9 is the installed version" pkg_field installedVersion '"15.0.9"'
  check "second start: installed in var-lib" pkg_field installedLocation '"var-lib"'
  check "second start: the service's daemon was kept" is "$(main_pid 1000)" "$pid"
  check "second start: no session daemon" pkg_no_session_daemon
  check "second quit: the program ends" pkg_quit
  [ "$failures" = 0 ] || sed 's/^/       | /' /tmp/program-1.log /tmp/program-2.log | tail -30

  asuser 1000 "nbrctl service uninstall"
  echo "     [nbrctl service uninstall] rc=$rc $(tr -d '\n' <<<"$out" | cut -c1-300)"
  check "nbrctl service uninstall succeeds" is "$rc" 0
  check "no unit, no link, not running" no_unit 1000
  check "no installed files" test ! -e "$VARLIB" -a ! -e "$USRLOCAL"

  polkit_clear
  out=$(DEBIAN_FRONTEND=noninteractive apt-get purge -y nimbarra nimbarra-simulated-daemon 2>&1); rc=$?
  echo "     [apt-get purge] rc=$rc $(tail -1 <<<"$out")"
  check "apt-get purge exits 0" is "$rc" 0
  pkg_files > /tmp/files.after
  local left; left=$(comm -13 /tmp/files.before /tmp/files.after)
  [ -n "$left" ] && sed 's/^/       left: /' <<<"$left" | head -20
  check "nothing of ours left outside the user's folders" is "$left" ""
  check "no unit of ours" bash -c "! ls $UNITS | grep -q '^nbr-'"
}
