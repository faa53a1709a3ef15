#!/usr/bin/env bash
# `make package-check`: builds the package of each Debian release and architecture, checks it as
# the package test does (files, control fields, maintainer scripts, unit, lintian of its own
# release), then installs it into a fresh root of its release and runs it (install-check.sh).
# Usage: package-check.sh [SUITES [ARCHES]]   (default: bookworm trixie, amd64 arm64 armhf)
# The last line sums up: "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/../.."
# Each make below takes only the variables it is given, not those of `make package-check`.
unset MAKEFLAGS MFLAGS MAKELEVEL SUITE ARCH BUILD_DIR
suites=${1:-bookworm trixie}
arches=${2:-amd64 arm64 armhf}
machine_suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
machine_arch=$(dpkg --print-architecture)
passed=0
failed=0
results=()
note() { # result name
  results+=("$1: $2")
  if [ "$1" = passed ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

# The relay simulator and demo printer of this machine's build, for the job through the agent.
if ! make -s configure >/dev/null ||
   ! cmake --build build --target ostrevan-relay-sim ostrevan-demo-printer >/dev/null; then
  echo "FAILED: building the relay simulator and the demo printer"
  exit 1
fi

for suite in $suites; do
  for arch in $arches; do
    name="$suite $arch"
    target_arch=$arch
    [ "$arch" = "$machine_arch" ] && target_arch=""
    echo "== $name: make package SUITE=$suite ARCH=$arch"
    if ! make -s package SUITE="$suite" ARCH="$target_arch"; then
      note failed "$name (make package)"
      continue
    fi
    build=build
    [ "$suite" != "$machine_suite" ] && build=build-$suite
    [ -n "$target_arch" ] && build=$build-$target_arch
    deb=$(ls -t "$build"/ostrevan_*_"$arch".deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] || { note failed "$name (no package in $build)"; continue; }
    emulator=""
    case $target_arch in
      arm64) emulator=qemu-aarch64-static ;;
      armhf) emulator=qemu-arm-static ;;
    esac
    test_command=(tests/packaging/package-test.sh "$build" "$arch" $emulator)
    if [ "$suite" = "$machine_suite" ]; then
      "${test_command[@]}"
    else
      scripts/suite-root.sh build "$suite" -- "${test_command[@]}"
    fi
    if [ $? -ne 0 ]; then
      note failed "$name (package test of $deb)"
      continue
    fi
    if tests/packaging/install-check.sh "$suite" "$deb" build; then
      note passed "$name ($deb)"
    else
      note failed "$name (installing $deb on a fresh $suite root)"
    fi
  done
done
printf '%s\n' "${results[@]}"
echo "$passed passed, $failed failed"
test "$failed" -eq 0
