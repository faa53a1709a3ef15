#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks its files, control fields, maintainer
# scripts and systemd unit. Usage: package-test.sh BUILD_DIR [ARCH [EMULATOR]]
# A cross build names its Debian architecture and the emulator that runs its binary here.
set -uo pipefail
build=$1
arch=${2:-$(dpkg --print-architecture)}
emulator=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
check() { # description command...
  local description=$1
  shift
  if "$@" >/dev/null 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $description"
  fi
}

if ! (cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1); then
  cat "$work/cpack.log"
  echo "0 passed, 1 failed"
  exit 1
fi
deb=$(ls "$work"/ostrevan_*_*.deb)
contents=$(dpkg-deb -c "$deb")
field() { dpkg-deb -f "$deb" "$1"; }
# A package depends on the libraries of the Debian release it was built on: Debian 12's keeps the
# plain version, a later release's carries it (0.9.4+deb13) in its version and file name.
release=$(. /etc/os-release && echo "${VERSION_ID:-}")
version=0.9.4
[[ $release =~ ^[0-9]+$ ]] && [ "$release" -gt 12 ] && version=0.9.4+deb$release

check "file name is ostrevan_${version}_<arch>.deb" \
  test "$(basename "$deb")" = "ostrevan_${version}_$arch.deb"
for path in ./usr/bin/ostrevan ./usr/lib/systemd/system/ostrevan.service \
            ./usr/share/man/man1/ostrevan.1.gz ./usr/share/doc/ostrevan/copyright \
            ./usr/share/doc/ostrevan/changelog.gz; do
  check "package holds $path" grep -q " $path\$" <<<"$contents"
done
check "version is $version" test "$(field Version)" = "$version"
check "architecture is $arch" test "$(field Architecture)" = "$arch"
check "depends on the shared libraries it links" \
  bash -c "grep -q libssl3 <<<'$(field Depends)' && grep -q libboost-json <<<'$(field Depends)'"
# Debian 13 renamed libssl3 for the 64-bit time_t ABI that its armhf has: the package must use it.
if [ "$version" != 0.9.4 ]; then
  check "depends on libssl3t64" grep -q 'libssl3t64' <<<"$(field Depends)"
fi
check "depends on adduser for postinst" grep -q adduser <<<"$(field Depends)"
check "recommends cups-bsd" test "$(field Recommends)" = cups-bsd

dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  check "$script is an executable, valid shell script" \
    bash -c "test -x '$work/control/$script' && sh -n '$work/control/$script'"
done

# The maintainer scripts run with every command they call replaced by a stub that logs its
# arguments; /run/systemd/system (systemd is running) points at a scratch directory.
stubs=$work/stubs
mkdir -p "$stubs"
cat >"$stubs/stub" <<'STUB'
#!/bin/sh
echo "${0##*/} $*" >>"$STUB_LOG"
case "${0##*/} $*" in
  "getent passwd ostrevan") exit "${USER_EXISTS:-0}" ;;
  "deb-systemd-helper --quiet was-enabled ostrevan.service") exit "${WAS_ENABLED:-0}" ;;
esac
exit 0
STUB
chmod +x "$stubs/stub"
# Without every stub a script would remove this machine's /var/lib/ostrevan and user: no run then.
stubs_ready=yes
for command in adduser deluser getent rm systemctl deb-systemd-helper deb-systemd-invoke; do
  ln -s stub "$stubs/$command" || stubs_ready=no
done
# script systemd(yes|no) user_exists(0|2) was_enabled(0|1) script-arguments...
run_script() {
  local script=$1 systemd=$2 user_exists=$3 was_enabled=$4
  shift 4
  local run_dir=$work/run-systemd-system
  [ "$stubs_ready" = yes ] || return 1
  rm -rf "$run_dir" "$work/calls"
  [ "$systemd" = yes ] && mkdir "$run_dir"
  sed "s#/run/systemd/system#$run_dir#g" "$work/control/$script" >"$work/$script.stubbed"
  touch "$work/calls"
  env PATH="$stubs:$PATH" STUB_LOG="$work/calls" USER_EXISTS="$user_exists" \
    WAS_ENABLED="$was_enabled" sh "$work/$script.stubbed" "$@" >/dev/null 2>&1 || return 1
  cat "$work/calls"
}
check_calls() { # description expected-calls script systemd user_exists was_enabled arguments...
  local description=$1 expected=$2 actual
  shift 2
  if actual=$(run_script "$@") && [ "$actual" = "$expected" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $description"
    diff <(echo "$expected") <(echo "$actual") | sed 's/^/  /'
  fi
}
unit=ostrevan.service
check_calls "postinst on a first installation creates the user, enables and starts the unit" \
  "getent passwd ostrevan
adduser --system --group --home /var/lib/ostrevan --no-create-home ostrevan
deb-systemd-helper unmask $unit
deb-systemd-helper --quiet was-enabled $unit
deb-systemd-helper enable $unit
systemctl --system daemon-reload
deb-systemd-invoke start $unit" postinst yes 2 0 configure
check_calls "postinst on an upgrade keeps the user and an administrator's disable, restarts" \
  "getent passwd ostrevan
deb-systemd-helper unmask $unit
deb-systemd-helper --quiet was-enabled $unit
deb-systemd-helper update-state $unit
systemctl --system daemon-reload
deb-systemd-invoke restart $unit" postinst yes 0 1 configure 0.9.3
check_calls "postinst without systemd only enables the unit" \
  "getent passwd ostrevan
deb-systemd-helper unmask $unit
deb-systemd-helper --quiet was-enabled $unit
deb-systemd-helper enable $unit" postinst no 0 0 configure
check_calls "prerm stops the unit on removal" "deb-systemd-invoke stop $unit" prerm yes 0 0 remove
check_calls "prerm leaves the unit running on an upgrade" "" prerm yes 0 0 upgrade 0.9.5
check_calls "postrm masks the unit on removal" \
  "systemctl --system daemon-reload
deb-systemd-helper mask $unit" postrm yes 0 0 remove
check_calls "postrm purge forgets the unit, removes the configuration and the user" \
  "deb-systemd-helper purge $unit
deb-systemd-helper unmask $unit
rm -rf /var/lib/ostrevan
getent passwd ostrevan
deluser --system ostrevan" postrm no 0 0 purge

dpkg-deb -x "$deb" "$work/root"
check "the packaged binary runs" test "$($emulator "$work/root/usr/bin/ostrevan" -v)" = 0.9.4
check "the packaged binary is stripped" \
  bash -c "! readelf -S '$work/root/usr/bin/ostrevan' | grep -q '\.symtab'"
unit=$work/root/usr/lib/systemd/system/ostrevan.service
for setting in KillSignal=SIGINT KillMode=mixed TimeoutStopSec=15 StateDirectory=ostrevan \
               WorkingDirectory=/var/lib/ostrevan \
               User=ostrevan Type=notify NotifyAccess=main Restart=always RestartSec=5 \
               StartLimitIntervalSec=0 NoNewPrivileges=yes ProtectSystem=strict; do
  check "unit sets $setting" grep -qx "$setting" "$unit"
done
# verify looks for ExecStart and the man page on this machine: point both at the package's copy.
sed "s#^ExecStart=/usr/bin/ostrevan#ExecStart=$work/root/usr/bin/ostrevan#" "$unit" \
  >"$work/ostrevan.service"
check "systemd-analyze verify accepts the unit" \
  env MANPATH="$work/root/usr/share/man" systemd-analyze verify "$work/ostrevan.service"


check "the changelog's latest entry is this version" \
  bash -c "zcat '$work/root/usr/share/doc/ostrevan/changelog.gz' | head -n 1 | grep -qF 'ostrevan ($version) '"
# Debian's own checker: any error or warning fails (its info tags only inform).
if ! command -v lintian >/dev/null; then
  failed=$((failed + 1))
  echo "FAILED: lintian is missing (scripts/install-deps.sh test installs it)"
elif lintian_output=$(lintian --fail-on error,warning --display-info --pedantic "$deb" 2>&1); then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  echo "FAILED: lintian accepts the package without errors or warnings"
  sed 's/^/  /' <<<"$lintian_output"
fi

echo "$passed passed, $failed failed"
test "$failed" -eq 0
