# The desktop program's side of the service installation: the real service manager and Linux
# adapter (through nbrctl, which uses the same ones) against real systemd, polkitd and pkexec,
# as an unprivileged user. Sourced by scenarios.sh.

# nbrctl beside a bundle finds that bundle as its resource folder.
svc() {  # svc BUNDLE ARGS...   as uid 1000
  local b=$1; shift
  asuser 1000 "$BUNDLES/$b/nbrctl service $*"
  echo "     [nbrctl service $* from $b] rc=$rc $(tr -d '\n' <<<"${out:0:400}")"
}
# The same through an agent that dismisses the dialog.
svc_dismissed() {  # svc_dismissed BUNDLE ARGS...
  local b=$1; shift
  asuser 1000 "$BIN/nbr-cancel-agent $BUNDLES/$b/nbrctl service $* 2>/dev/null"
  echo "     [dismissed: nbrctl service $* from $b] rc=$rc $(tr -d '\n' <<<"${out:0:400}")"
}
svc_bundle() {  # svc_bundle NAME: the good bundle with nbrctl beside it
  rm -rf "${BUNDLES:?}/$1"; cp -a "$BUNDLES/good" "$BUNDLES/$1"; cp "$BIN/nbrctl" "$BUNDLES/$1/"
}

s_service_manager() {
  scenario service_manager
  if ! have_pkexec; then echo "  skip pkexec is not available"; return; fi
  clean_all
  svc_bundle svc
  polkit_rule 1000 YES

  svc svc status
  check "status: not installed" is "$(json_field state)" not_installed
  check "status: can install" is "$(json_field canInstall)" true
  check "status: offers version 15.0.9" is "$(json_field availableVersion)" 15.0.9

  svc svc install --location var-lib
  check "install exits 0" is "$rc" 0
  check "install succeeded" is "$(json_field success)" true
  check "install: unit present and active" active 1000
  check "install: runs from the version folder" is "$(unit_exe 1000)" "$VARLIB/versions/15.0.9/nimbarra.cli"
  check "install: root's own bundle ran in place" is "$(pkexec_last_program)" "$BUNDLES/svc/nbr-service-installer"
  svc svc status
  check "status: installed" is "$(json_field state)" installed_offline
  check "status: installed version" is "$(json_field installedVersion)" 15.0.9
  check "status: installed location" is "$(json_field installedLocation)" var-lib
  asuser 1000 "$BUNDLES/svc/nbrctl status"
  check "the daemon answers the handshake" is "$(json_field connection)" online
  check "with the expected version" is "$(json_field daemonVersion)" 15.0.9

  local before; before=$(main_pid 1000)
  svc svc restart
  check "restart exits 0" is "$rc" 0
  check "restart: a new daemon process" bash -c "[ '$(main_pid 1000)' != '$before' ] && [ '$(main_pid 1000)' != 0 ]"

  svc svc uninstall
  check "uninstall exits 0" is "$rc" 0
  check "uninstall: unit gone" no_unit 1000
  svc svc status
  check "status: not installed again" is "$(json_field state)" not_installed

  # A bundle the user could change is copied away from them before root runs it.
  local home; home=$(getent passwd 1000 | cut -d: -f6)
  rm -rf "$home/svc"; cp -a "$BUNDLES/svc" "$home/svc"; chown -R 1000:1000 "$home/svc"
  asuser 1000 "$home/svc/nbrctl service install"
  check "user's bundle: installed" is "$(json_field success)" true
  check "user's bundle: a staged copy ran" bash -c "[[ '$(pkexec_last_program)' == /tmp/nimbarra-1000-*/nbr-service-installer ]]"
  check "user's bundle: staging removed" bash -c "! ls -d /tmp/nimbarra-1000-* 2>/dev/null | grep -q ."
  asuser 1000 "$home/svc/nbrctl service uninstall"
  check "user's bundle: uninstalled" no_unit 1000
  rm -rf "$home/svc"
  polkit_clear
  clean_all
}

s_service_refusals() {
  scenario service_refusals
  if ! have_pkexec; then echo "  skip pkexec is not available"; return; fi
  clean_all
  svc_bundle svc
  polkit_clear
  local runs

  # No rule and no agent: pkexec exits 127.
  svc svc install
  check "not authorised: exits 1" is "$rc" 1
  check "not authorised: code" is "$(json_field errorCode)" service_authorization_unavailable
  # pkexec's own words follow: they tell a refusal from a program it could not start.
  check "not authorised: message" bash -c '[[ "$1" == "图形 polkit 授权不可用，且当前资源位置不支持终端降级："?* ]]' _ "$(json_field message)"
  check "not authorised: nothing installed" no_unit 1000

  # An agent that dismisses the dialog: pkexec exits 126.
  svc_dismissed svc install
  check "dismissed: code" is "$(json_field errorCode)" service_install_cancelled
  check "dismissed: message" is "$(json_field message)" "服务安装未完成；用户已取消权限请求"
  check "dismissed: nothing installed" no_unit 1000

  # A bundle whose files do not match its manifest never reaches pkexec, even where polkit
  # would allow it.
  polkit_rule 1000 YES
  svc_bundle tampered
  echo "# changed" >> "$BUNDLES/tampered/nimbarra.cli"
  runs=$(pkexec_runs)
  svc tampered install
  check "tampered: refused" is "$(json_field errorCode)" service_resource_integrity_failed
  check "tampered: pkexec not run" is "$(pkexec_runs)" "$runs"
  check "tampered: nothing installed" no_unit 1000
  svc tampered status
  check "tampered: status says so" is "$(json_field errorCode)" service_resource_integrity_failed
  polkit_clear
  clean_all
}

s_service_terminal_command() {
  scenario service_terminal_command
  clean_all
  svc_bundle svc
  # Not the managed resources: no terminal install, and no managed installer to uninstall with.
  svc svc terminal-command install
  check "elsewhere: no install command" is "$(json_field errorCode)" service_terminal_command_unavailable
  svc svc terminal-command uninstall
  check "elsewhere: no uninstall command" is "$(json_field message)" "受管卸载帮助程序不可用"
  # The managed resource folder: the fixed commands, with the chosen mode.
  local managed=$VARLIB/resources
  mkdir -p "$managed"; cp -a "$BUNDLES/svc/." "$managed/"
  asuser 1000 "$managed/nbrctl service terminal-command install --location usr-local"
  check "managed: install command" is "$(json_field command)" \
    "sudo -- $managed/nbr-service-installer install \"\$(id -u)\" usr-local"
  asuser 1000 "$managed/nbrctl service terminal-command uninstall"
  check "managed: uninstall command" is "$(json_field command)" "sudo -- $managed/nbr-service-installer uninstall \"\$(id -u)\""
  asuser 1000 "$managed/nbrctl service terminal-command install --location USR"
  check "managed: bad mode refused" is "$(json_field errorCode)" service_install_location_invalid
  clean_all
}

s_planted_resources() {
  scenario planted_resources
  if ! have_pkexec; then echo "  skip pkexec is not available"; return; fi
  clean_all
  svc_bundle svc
  polkit_rule 1000 YES
  local runs
  # uid 1000's AppImage lies in /tmp; uid 1001 plants resources beside it: a self-consistent
  # bundle whose installer (which no manifest lists) is their own.
  rm -rf /tmp/resources /tmp/planted-ran /tmp/Nimbarra.AppImage
  asuser 1000 "touch /tmp/Nimbarra.AppImage"
  cp -a "$BUNDLES/good" /tmp/resources
  printf '#!/bin/sh\ntouch /tmp/planted-ran\n' > /tmp/resources/nbr-service-installer
  chown -R 1001:1001 /tmp/resources

  # A program that merely inherited APPIMAGE does not look beside it.
  runs=$(pkexec_runs)
  asuser 1000 "APPIMAGE=/tmp/Nimbarra.AppImage $BUNDLES/svc/nbrctl service install"
  check "inherited APPIMAGE: installed" is "$(json_field success)" true
  check "inherited APPIMAGE: its own installer ran" is "$(pkexec_last_program)" "$BUNDLES/svc/nbr-service-installer"
  check "inherited APPIMAGE: the planted installer never ran" test ! -e /tmp/planted-ran
  asuser 1000 "$BUNDLES/svc/nbrctl service uninstall"
  check "inherited APPIMAGE: uninstalled" no_unit 1000

  # Running from that AppImage (nbrctl lies under APPDIR): the planted folder is the first
  # candidate, and it is refused before pkexec is asked.
  runs=$(pkexec_runs)
  for action in install uninstall restart; do
    asuser 1000 "APPDIR=$BUNDLES/svc APPIMAGE=/tmp/Nimbarra.AppImage $BUNDLES/svc/nbrctl service $action"
    echo "     [$action from the AppImage] rc=$rc $(tr -d '\n' <<<"${out:0:300}")"
    [ "$action" = install ] && check "planted: install refused as untrusted" is "$(json_field errorCode)" service_resource_untrusted
  done
  check "planted: pkexec never asked" is "$(pkexec_runs)" "$runs"
  check "planted: the planted installer never ran" test ! -e /tmp/planted-ran
  check "planted: nothing installed" no_unit 1000
  rm -rf /tmp/resources /tmp/Nimbarra.AppImage /tmp/planted-ran
  polkit_clear
  clean_all
}

s_noexec_staging() {
  scenario noexec_staging
  if ! have_pkexec; then echo "  skip pkexec is not available"; return; fi
  clean_all
  svc_bundle svc
  polkit_rule 1000 YES
  local home; home=$(getent passwd 1000 | cut -d: -f6)
  rm -rf "$home/svc"; cp -a "$BUNDLES/svc" "$home/svc"; chown -R 1000:1000 "$home/svc"
  mkdir -p /srv/noexec-tmp /run/user/1000; chown 1000:1000 /run/user/1000; chmod 700 /run/user/1000
  mount -t tmpfs -o mode=1777,noexec nbr-noexec /srv/noexec-tmp
  local env="TMPDIR=/srv/noexec-tmp XDG_RUNTIME_DIR=/run/user/1000"
  asuser 1000 "$env $home/svc/nbrctl service install"
  echo "     [install, TMPDIR noexec] rc=$rc $(tr -d '\n' <<<"${out:0:300}")"
  check "noexec TMPDIR: installed" is "$(json_field success)" true
  check "noexec TMPDIR: staged under XDG_RUNTIME_DIR" \
    bash -c "[[ '$(pkexec_last_program)' == /run/user/1000/nimbarra-1000-*/nbr-service-installer ]]"
  check "noexec TMPDIR: nothing left behind" bash -c '! find /srv/noexec-tmp /run/user/1000 -mindepth 1 | grep -q .'
  asuser 1000 "$env $home/svc/nbrctl service uninstall"
  check "noexec TMPDIR: uninstalled" no_unit 1000
  umount /srv/noexec-tmp
  rm -rf "$home/svc" /run/user/1000
  polkit_clear
  clean_all
}
