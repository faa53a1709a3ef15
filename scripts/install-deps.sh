#!/usr/bin/env bash
# Installs the Debian packages that building, running or testing needs, and only those that are
# missing, so that a second run costs a few dpkg queries.
# Usage: install-deps.sh build|test|package|bench|fuzz|arm64|armhf
#
# arm64 and armhf cross-build from this machine: the target's compilers, its libraries from
# Debian's multiarch packages beside this machine's own, and qemu to run its tests.
set -euo pipefail

# Each Debian release names its own Boost and clang: Debian 12 (bookworm) and 13 (trixie), and
# the Raspberry Pi OS built on either, which says the same in /etc/os-release.
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
case "$suite" in
  bookworm) boost=1.81 clang=14 ;;
  trixie) boost=1.83 clang=19 ;;
  *)
    echo "Debian 12 (bookworm) or 13 (trixie) needed; /etc/os-release names '${suite:-no release}'"
    exit 1
    ;;
esac
boost_pkgs=("libboost$boost-dev" "libboost-json$boost-dev")

# libgtest-dev without its recommends leaves gmock/gmock.h out: name libgmock-dev too.
build_pkgs=(g++ make cmake ninja-build "${boost_pkgs[@]}" libssl-dev googletest libgtest-dev
            libgmock-dev)
# CPack's shlibdeps needs `file`; the package test runs lintian.
test_pkgs=(openssl cups cups-bsd cups-client nodejs chromium dpkg-dev file lintian systemd man-db
           iproute2)
# libFuzzer comes with clang's runtime libraries.
fuzz_pkgs=(clang "libclang-rt-$clang-dev")
# The benchmark's Python and Node.js peers; openssl (throw-away CA), strip (size), strace (calls),
# valgrind (instructions per job).
bench_pkgs=(python3 python3-websockets nodejs openssl binutils strace valgrind)

# The package test runs on this machine whatever the target: dpkg-shlibdeps, lintian,
# systemd-analyze and man (for the unit's manual page reference).
packaging_pkgs=(dpkg-dev file lintian systemd man-db)

mode=${1:-build}
case "$mode" in
  arm64 | armhf)
    arch=$mode
    # The tests make their throw-away CA with this machine's openssl command.
    want=(make cmake ninja-build "crossbuild-essential-$arch" qemu-user-static openssl
          "${packaging_pkgs[@]}")
    for p in "${boost_pkgs[@]}" libssl-dev libgtest-dev libgmock-dev; do
      want+=("$p:$arch")
    done
    ;;
  *)
    arch=""
    want=("${build_pkgs[@]}")
    ;;
esac
[ "${1:-build}" = test ] && want+=("${test_pkgs[@]}")
[ "${1:-build}" = package ] && want+=("${packaging_pkgs[@]}")
[ "${1:-build}" = bench ] && want+=("${bench_pkgs[@]}")
[ "${1:-build}" = fuzz ] && want+=("${fuzz_pkgs[@]}")
# Debian's Node.js (18 on Debian 12, 20 on 13) comes without npm. A Node that brings its own npm
# keeps it: Debian's npm package would conflict with it.
if [[ " ${want[*]} " == *" nodejs "* ]] && ! command -v npm >/dev/null 2>&1; then
  want+=(npm)
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Another install on this machine holds dpkg's lock for a while: wait for it rather than fail.
# apt-get install waits by itself; adding an architecture and updating the lists are tried again,
# for as long (60 tries, 10 s apart).
apt=(apt-get -o DPkg::Lock::Timeout=600)
patiently() {
  local try
  for try in $(seq 59); do
    "$@" && return 0
    echo "Waiting for the package system ($try)..."
    sleep 10
  done
  "$@"
}
if [ -n "$arch" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  patiently $sudo dpkg --add-architecture "$arch"
fi
patiently $sudo "${apt[@]}" update -qq
# --no-install-recommends keeps cups-browsed and avahi off the machine.
$sudo "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
