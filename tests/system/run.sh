#!/bin/bash
# Runs the installer scenarios against a real systemd in private namespaces.
# usage: run.sh BUILD_DIR [--packages] [SCENARIO...]   exit 77 (skipped) where the machine cannot
# host them. With --packages the root is a clean Debian one (clean_root.sh, kept in
# BUILD_DIR/clean-root) instead of this machine's, and only the packages in BUILD_DIR/packages
# go in: the package scenarios.
set -u
SYSD_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD=$(cd "$1" && pwd); shift
packages=false
if [ "${1:-}" = --packages ]; then packages=true; shift; fi
. "$SYSD_HERE/sysd.sh"
SYSD_INSTANCE=nbr-sys-$$
if ! reason=$(sysd_can_run); then echo "SKIP: $reason"; exit 77; fi
if $packages; then
  debs=("$BUILD"/packages/nimbarra_*.deb "$BUILD"/packages/nimbarra-simulated-daemon_*.deb)
  for d in "${debs[@]}"; do
    [ -f "$d" ] || { echo "no $d: build the packages first (scripts/package)"; exit 1; }
    for p in src/frontend/frontend src/frontend/frontend-window src/installer/nbr-service-installer \
             tools/nbrctl/nbrctl tools/simdaemon/nbr-simdaemon; do
      [ "$BUILD/$p" -nt "$d" ] && { echo "$d is older than $p: build the packages again (scripts/package)"; exit 1; }
    done
  done
  . "$SYSD_HERE/clean_root.sh"
  if ! SYSD_LOWER=$(clean_root "$BUILD/clean-root" "${debs[@]}"); then echo "SKIP: no clean Debian root"; exit 77; fi
  export SYSD_LOWER
fi
SYSD_ROOT=$(mktemp -d /tmp/nbr-sysd-XXXXXX)
export SYSD_ROOT SYSD_INSTANCE SYSD_HERE
trap 'sysd_shutdown; rm -rf "$SYSD_ROOT"' EXIT

mkdir -p "$SYSD_ROOT/share"
cp "$SYSD_HERE/scenarios.sh" "$SYSD_HERE/polkit.sh" "$SYSD_HERE/service_scenarios.sh" \
   "$SYSD_HERE/transient_scenarios.sh" "$SYSD_HERE/backend_scenarios.sh" "$SYSD_HERE/package_scenarios.sh" \
   "$SYSD_HERE/frontend_system.py" "$SYSD_ROOT/share/"
if $packages; then
  sysd_mklayer ""
  touch "$SYSD_ROOT/layer/etc/nbr-clean-root"
  mkdir -p "$SYSD_ROOT/share/debs"; cp "${debs[@]}" "$SYSD_ROOT/share/debs/"
else
  sysd_mklayer "$BUILD/system-test-debs"
  mkdir -p "$SYSD_ROOT/share/bin"
  cp "$BUILD/src/installer/nbr-service-installer" "$BUILD/tests/system/nbr-test-daemon" \
     "$BUILD/tests/system/nbr-cancel-agent" "$BUILD/tests/system/nbr-transient-probe" \
     "$BUILD/tests/system/nbr-backend-probe" \
     "$BUILD/tools/nbrbundle/nbr-bundle" "$BUILD/tools/nbrctl/nbrctl" "$SYSD_ROOT/share/bin/"
  mkdir -p "$SYSD_ROOT/share/e2e" "$SYSD_ROOT/share/program"
  cp "$SYSD_HERE/../e2e/"*.py "$SYSD_ROOT/share/e2e/"
  cp "$BUILD/src/frontend/frontend" "$BUILD/src/frontend/frontend-window" "$SYSD_ROOT/share/program/"
fi
if ! sysd_boot; then echo "systemd did not boot:"; tail -20 "$SYSD_ROOT/run/systemd.log"; exit 1; fi
# NBR_SYSD_DEBUG=script runs that script inside first (for looking around while developing).
[ -n "${NBR_SYSD_DEBUG:-}" ] && cp "$NBR_SYSD_DEBUG" "$SYSD_ROOT/share/debug.sh" && sysd_enter bash /srv/share/debug.sh
sysd_enter bash /srv/share/scenarios.sh "$@"
