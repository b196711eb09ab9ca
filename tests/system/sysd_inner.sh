#!/bin/bash
# PID 1 of the new namespaces: build the root over an overlay of SYSD_LOWER (default /), then exec
# systemd.
set -eu
B=$SYSD_ROOT/ns; R=$B/root; S=$SYSD_ROOT/run; mkdir -p "$B"
mount -t tmpfs -o mode=755 nbr-sysd-scratch "$B"
mkdir -p "$B/upper" "$B/work" "$R"
cp -a "$SYSD_ROOT/layer" "$B/layer"
mount -t overlay nbr-sysd-root -o lowerdir="$B/layer":"${SYSD_LOWER:-/}",upperdir="$B/upper",workdir="$B/work" "$R"
mount -t proc proc "$R/proc"
mount --bind "$R/proc/sys" "$R/proc/sys"; mount -o remount,bind,ro "$R/proc/sys"
mount -t sysfs -o ro sysfs "$R/sys"
mount -t cgroup2 cgroup2 "$R/sys/fs/cgroup"
mount -t tmpfs -o mode=755,nosuid tmpfs "$R/dev"
for n in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
  IFS=: read -r f ma mi <<<"$n"; mknod -m 666 "$R/dev/$f" c "$ma" "$mi"; done
mkdir "$R/dev/pts" "$R/dev/shm"; ln -s pts/ptmx "$R/dev/ptmx"; ln -s /proc/self/fd "$R/dev/fd"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts "$R/dev/pts"
touch "$R/dev/console"; mount --bind "$S/console.log" "$R/dev/console"
mount -t tmpfs -o mode=1777 tmpfs "$R/dev/shm"
mount -t tmpfs -o mode=755,nosuid,nodev tmpfs "$R/run"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$R/tmp"
mkdir -p "$R/srv/share"; mount --bind "$SYSD_ROOT/share" "$R/srv/share"; mount -o remount,bind,ro "$R/srv/share"
hostname "$SYSD_INSTANCE"
cd "$R"; mkdir -p .oldroot; pivot_root . .oldroot; umount -l /.oldroot; rmdir /.oldroot
exec setpriv --bounding-set=-sys_module,-sys_time,-sys_rawio \
  env -i container=other /lib/systemd/systemd --system --unit=sysd-test.target
