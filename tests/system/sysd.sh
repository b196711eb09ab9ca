# A private systemd as PID 1 of new pid/mount/uts/ipc/net/cgroup namespaces over an overlay of /
# whose writes land in a tmpfs and vanish at shutdown. Sourced by run.sh; all state lives under
# SYSD_ROOT, a temporary folder of the run.
#
# Needs: SYSD_ROOT, SYSD_INSTANCE, SYSD_HERE (this folder).

sysd_cgroup() {
  local m
  for m in /sys/fs/cgroup /sys/fs/cgroup/unified; do
    if [ "$(stat -fc %T $m 2>/dev/null)" = cgroup2fs ]; then echo "$m/$SYSD_INSTANCE"; return 0; fi
  done
  return 1
}

# Whether this machine can run the namespaces at all (root, unshare, overlay, cgroup2, systemd).
sysd_can_run() {
  [ "$(id -u)" = 0 ] || { echo "not root"; return 1; }
  command -v unshare >/dev/null && command -v nsenter >/dev/null || { echo "no unshare/nsenter"; return 1; }
  [ -x /lib/systemd/systemd ] || { echo "no systemd"; return 1; }
  sysd_cgroup >/dev/null || { echo "no cgroup2 hierarchy"; return 1; }
  grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || { echo "no overlayfs"; return 1; }
  unshare --mount --pid --fork --cgroup --net true 2>/dev/null || { echo "cannot create namespaces"; return 1; }
  return 0
}

# The extra layer: pkexec (when its package can be had; not with an empty DEBS, for a root that
# has its own), the test target and a marker that the scenario script checks to know it runs inside.
sysd_mklayer() {
  local L=$SYSD_ROOT/layer debs=$1
  mkdir -p "$L/etc/systemd/system"
  if [ -n "$debs" ] && ! ls "$debs"/pkexec_*.deb >/dev/null 2>&1; then
    mkdir -p "$debs"; (cd "$debs" && apt-get download pkexec >/dev/null 2>&1) || true
  fi
  if [ -n "$debs" ] && ls "$debs"/pkexec_*.deb >/dev/null 2>&1; then
    dpkg-deb -x "$debs"/pkexec_*.deb "$L"
    chown root:root "$L/usr/bin/pkexec"; chmod 4755 "$L/usr/bin/pkexec"
  fi
  cat > "$L/etc/systemd/system/sysd-test.target" <<'T'
[Unit]
Description=Minimal target for installer tests
Requires=basic.target
After=basic.target
AllowIsolate=yes
T
  echo "$SYSD_INSTANCE" > "$L/etc/nbr-system-test"
}

sysd_boot() {
  local S=$SYSD_ROOT/run CG
  CG=$(sysd_cgroup)
  mkdir -p "$S" "$CG" "$SYSD_ROOT/share"; : > "$S/console.log"
  ( echo $BASHPID > "$CG/cgroup.procs"
    exec setsid unshare --pid --fork --mount --uts --ipc --net --cgroup --propagation private \
         env SYSD_ROOT="$SYSD_ROOT" SYSD_INSTANCE="$SYSD_INSTANCE" SYSD_LOWER="${SYSD_LOWER:-/}" \
         "$SYSD_HERE/sysd_inner.sh"
  ) > "$S/systemd.log" 2>&1 < /dev/null &
  local U=$! C="" i st=unknown
  for i in $(seq 200); do C=$(awk '{print $1}' /proc/$U/task/$U/children 2>/dev/null || true); [ -n "$C" ] && break; sleep 0.02; done
  echo $U > "$S/unshare.pid"; echo "$C" > "$S/pid"
  echo $U > "$(dirname "$CG")/cgroup.procs"
  for i in $(seq 300); do
    kill -0 $U 2>/dev/null || { st=died; break; }
    st=$(sysd_enter systemctl is-system-running 2>/dev/null || true)
    case $st in running|degraded) break;; esac; sleep 0.1
  done
  echo "$SYSD_INSTANCE: state=$st"
  [ "$st" = running ] || [ "$st" = degraded ]
}

sysd_enter() {
  nsenter -t "$(cat "$SYSD_ROOT/run/pid")" -m -u -i -n -p -C -r -w \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb LANG=C.UTF-8 "$@"
}

sysd_shutdown() {
  local S=$SYSD_ROOT/run U P CG i
  U=$(cat "$S/unshare.pid" 2>/dev/null) || return 0; P=$(cat "$S/pid")
  CG=$(sysd_cgroup)
  [ -n "$P" ] && kill -s SIGRTMIN+4 "$P" 2>/dev/null
  for i in $(seq 100); do kill -0 "$U" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$U" 2>/dev/null; then [ -n "$P" ] && kill -9 "$P"; sleep 0.5; fi
  [ -d "$CG" ] && find "$CG" -depth -type d -exec rmdir {} + 2>/dev/null
  rm -f "$S/pid" "$S/unshare.pid"
}
