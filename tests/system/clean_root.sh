# A Debian root holding only the base packages, the system's own services (systemd, D-Bus,
# polkit, pkexec) and the libraries our packages depend on: no build tree, no build
# dependencies. Made with mmdebstrap (apt fetches in parallel, one unpack pass, no second stage)
# and kept until the list of packages in it changes. Sourced by run.sh.

CLEAN_ROOT_SUITE=bookworm
CLEAN_ROOT_SYSTEM="systemd systemd-sysv dbus polkitd pkexec"

# What the .deb files depend on or recommend, besides themselves: one name a line, the first of
# each set of alternatives, without versions.
clean_root_needs() {  # clean_root_needs DEB...
  local d own
  own=$(for d in "$@"; do dpkg-deb -f "$d" Package; done)
  for d in "$@"; do dpkg-deb -f "$d" Depends Recommends; done | tr ',\n' '\n\n' |
    sed -e 's/^[A-Z][A-Za-z-]*: //' -e 's/|.*//' -e 's/(.*)//' -e 's/:any//' -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' |
    grep -v '^$' | grep -vxF "$own" | sort -u
}

# The apt sources of this machine when it has some, so the root matches what it would install.
clean_root_mirror() {
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then echo /etc/apt/sources.list.d/debian.sources
  else echo http://deb.debian.org/debian; fi
}

# Prints the root's folder under CACHE, making it when its package list changed; fails with the
# reason on standard error when it cannot be made (no mmdebstrap, no network).
clean_root() {  # clean_root CACHE DEB...
  local cache=$1; shift
  command -v mmdebstrap >/dev/null || { echo "mmdebstrap is not installed" >&2; return 1; }
  local list key mirror started lock
  # scripts/test starts making the root early, in the background; a scenario waits for it.
  mkdir -p "$(dirname "$cache")"
  exec {lock}>"$cache.lock"
  flock "$lock"
  mirror=$(clean_root_mirror)
  list=$(printf '%s\n' $CLEAN_ROOT_SYSTEM $(clean_root_needs "$@") | sort -u)
  key=$(printf '%s\n%s\n%s\n' "$CLEAN_ROOT_SUITE" "$mirror" "$list" | sha256sum | cut -c1-16)
  if [ -d "$cache/root" ] && [ "$(cat "$cache/key" 2>/dev/null)" = "$key" ]; then echo "$cache/root"; return 0; fi
  rm -rf "$cache"; mkdir -p "$cache"
  started=$(date +%s)
  if ! timeout 480 mmdebstrap --quiet --mode=root --variant=minbase --include="$(echo $list | tr ' ' ',')" \
       "$CLEAN_ROOT_SUITE" "$cache/new" "$mirror" > "$cache/mmdebstrap.log" 2>&1; then
    echo "mmdebstrap failed (network?): $(tail -3 "$cache/mmdebstrap.log" | tr '\n' ' ')" >&2
    rm -rf "$cache/new"; return 1
  fi
  mv "$cache/new" "$cache/root"
  echo "$key" > "$cache/key"
  echo "clean root made in $(( $(date +%s) - started )) s: $(du -sm "$cache/root" | cut -f1) MB" >&2
  echo "$cache/root"
}
