#!/usr/bin/env bash
# Installs the Debian packages that building, running or testing needs, and only those that are
# missing, so that a second run costs a few dpkg queries.
# Usage: install-deps.sh build|test|bench|fuzz
set -euo pipefail

# libgtest-dev without its recommends leaves gmock/gmock.h out: name libgmock-dev too.
build_pkgs=(g++ make cmake ninja-build libboost1.81-dev libboost-json1.81-dev libssl-dev
            googletest libgtest-dev libgmock-dev)
# CPack's shlibdeps needs `file`; the package test runs lintian.
test_pkgs=(openssl cups cups-bsd cups-client nodejs chromium dpkg-dev file lintian systemd man-db
           iproute2)
# libFuzzer comes with clang's runtime libraries.
fuzz_pkgs=(clang libclang-rt-14-dev)
# The benchmark's Python and Node.js peers; openssl (throw-away CA), strip (size), strace (calls),
# valgrind (instructions per job).
bench_pkgs=(python3 python3-websockets nodejs openssl binutils strace valgrind)

want=("${build_pkgs[@]}")
[ "${1:-build}" = test ] && want+=("${test_pkgs[@]}")
[ "${1:-build}" = bench ] && want+=("${bench_pkgs[@]}")
[ "${1:-build}" = fuzz ] && want+=("${fuzz_pkgs[@]}")
# Debian's Node 18 comes without npm. A Node that brings its own npm keeps it: Debian's npm
# package would conflict with it.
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
$sudo apt-get update -qq
# --no-install-recommends keeps cups-browsed and avahi off the machine.
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
