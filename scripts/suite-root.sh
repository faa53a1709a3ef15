#!/usr/bin/env bash
# Runs a command inside a root of a Debian release (bookworm, trixie) made here with debootstrap,
# to build or try the package of a release other than this machine's own.
# Usage: suite-root.sh build|fresh SUITE -- COMMAND...
#   build  the release's build root, kept between runs in $OSTREVAN_ROOTS (/var/tmp/ostrevan-roots)
#          so that its installed packages and build folders stay; the project is at /project,
#          COMMAND's working directory, and what it writes there lands in this project folder.
#   fresh  a new copy of the release's minimal root (debootstrap minbase, empty package lists, as
#          a new machine has it), deleted afterwards; COMMAND starts in /root. A folder of this
#          machine named by SUITE_ROOT_SHARE is mounted at /share, for files both sides see.
# COMMAND runs as root, in a chroot inside its own mount and PID namespaces (what it mounts and
# starts ends with it), with a clean environment and this machine's network.
set -euo pipefail

mode=${1:-}
suite=${2:-}
[ "${3:-}" = -- ] && [ $# -gt 3 ] && [[ $mode =~ ^(build|fresh)$ ]] && [[ $suite =~ ^[a-z]+$ ]] || {
  echo "Usage: suite-root.sh build|fresh SUITE -- COMMAND..." >&2
  exit 2
}
shift 3
if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=OSTREVAN_ROOTS,SUITE_ROOT_SHARE "$0" "$mode" "$suite" -- "$@"
fi
project=$(cd "$(dirname "$0")/.." && pwd)
roots=${OSTREVAN_ROOTS:-/var/tmp/ostrevan-roots}
base=$roots/$suite-base.tar
mkdir -p "$roots"
say() { echo "suite-root: $*"; }

host_suite=$(. /etc/os-release && echo "$VERSION_CODENAME")

# The files apt reads for its sources on this machine.
source_files() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && echo "$f"
  done
  return 0
}

# This machine's apt set-up, pointed at SUITE: its sources with the release renamed, the keyrings
# they name, the apt.conf parts about fetching (proxy, date checks), the CAs it added.
copy_apt_config() {
  local root=$1 f key
  rm -f "$root/etc/apt/sources.list" "$root"/etc/apt/sources.list.d/*
  while read -r f; do
    sed "s/\b$host_suite\b/$suite/g" "$f" >"$root/etc/apt/sources.list.d/${f##*/}"
    for key in $(grep -ohiE '(signed-by[:=][[:space:]]*)/[^] ,]+' "$f" | sed 's/.*[:=][[:space:]]*//'); do
      [ -f "$key" ] && [ ! -e "$root$key" ] && install -D -m 644 "$key" "$root$key"
    done
  done < <(source_files)
  for f in /etc/apt/apt.conf.d/*; do
    [ -f "$f" ] && grep -qiE 'acquire::|proxy' "$f" && cp -L "$f" "$root/etc/apt/apt.conf.d/"
  done
  if compgen -G '/usr/local/share/ca-certificates/*' >/dev/null; then
    cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
    chroot "$root" /usr/sbin/update-ca-certificates >/dev/null 2>&1 || true
  fi
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  return 0
}

# The minimal root of SUITE, made once: debootstrap from the Debian mirror of this machine's own
# release, which carries the other releases too.
make_base() {
  local mirror work
  mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(TARGET_OF)' |
    awk -v s="$host_suite" '$2 == s && $3 == "deb" { print $1; exit }')
  [ -n "$mirror" ] || { say "no apt source of $host_suite to take the mirror from"; return 1; }
  command -v debootstrap >/dev/null || {
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap
  } >/dev/null
  work=$(mktemp -d "$roots/debootstrap-XXXXXXXX")
  say "making the $suite root from $mirror (a few minutes, once)"
  if ! unshare --mount --propagation private -- debootstrap --variant=minbase \
    --include=ca-certificates,make "$suite" "$work/root" "$mirror" >"$work/log" 2>&1; then
    tail -n 20 "$work/log"
    rm -rf --one-file-system "$work"
    return 1
  fi
  # A new machine starts with empty package lists and no caches.
  rm -rf "$work"/root/var/lib/apt/lists/* "$work"/root/var/cache/apt/archives/*.deb
  mkdir -p "$work/root/var/lib/apt/lists/partial"
  tar --numeric-owner -C "$work/root" -cf "$base.tmp" .
  mv -f "$base.tmp" "$base"
  rm -rf --one-file-system "$work"
}

# Mounts what COMMAND needs inside ROOT, in this new mount namespace, and enters the chroot.
# shellcheck disable=SC2016
setup='set -e
root=$1 shared=$2 mount_point=$3 workdir=$4
shift 4
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=1777 tmp "$root/tmp"
if [ -n "$shared" ]; then
  mkdir -p "$root$mount_point"
  mount --bind "$shared" "$root$mount_point"
fi
exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  /bin/sh -c "cd $workdir && exec \"\$@\"" sh "$@"'

run_in() { # root shared-folder mount-point workdir command...
  unshare --mount --propagation private --pid --fork --kill-child -- \
    bash -c "$setup" setup "$@"
}

exec 9>"$base.lock"
flock 9
[ -s "$base" ] || make_base
flock -u 9

if [ "$mode" = build ]; then
  root=$roots/$suite
  # One build root per release, shared by the project folders of this machine; apt inside it
  # waits for another install's lock (install-deps.sh).
  exec 8>"$root.lock"
  flock 8
  if [ ! -d "$root/usr" ]; then
    mkdir -p "$root"
    tar --numeric-owner -C "$root" -xpf "$base"
  fi
  copy_apt_config "$root"
  flock -u 8
  run_in "$root" "$project" /project /project "$@"
  exit
fi

root=$(mktemp -d "$roots/fresh-$suite-XXXXXXXX")
trap 'rm -rf --one-file-system "$root"' EXIT
tar --numeric-owner -C "$root" -xpf "$base"
chmod 755 "$root"
copy_apt_config "$root"
run_in "$root" "${SUITE_ROOT_SHARE:-}" /share /root "$@"
