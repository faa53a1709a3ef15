#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks its files, control fields, maintainer
# scripts and systemd unit. Usage: package-test.sh BUILD_DIR
set -uo pipefail
build=$1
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

check "file name is ostrevan_<version>_<arch>.deb" \
  test "$(basename "$deb")" = "ostrevan_0.9.4_$(dpkg --print-architecture).deb"
for path in ./usr/bin/ostrevan ./usr/lib/systemd/system/ostrevan.service \
            ./usr/share/man/man1/ostrevan.1; do
  check "package holds $path" grep -q " $path\$" <<<"$contents"
done
check "version is 0.9.4" test "$(field Version)" = 0.9.4
check "depends on the shared libraries it links" \
  bash -c "grep -q libssl3 <<<'$(field Depends)' && grep -q libboost-json <<<'$(field Depends)'"
check "depends on adduser for postinst" grep -q adduser <<<"$(field Depends)"
check "recommends cups-bsd" test "$(field Recommends)" = cups-bsd

dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  check "$script is an executable, valid shell script" \
    bash -c "test -x '$work/control/$script' && sh -n '$work/control/$script'"
done
check "postinst creates the system user" grep -q 'adduser --system' "$work/control/postinst"
check "postinst enables the unit" grep -q 'systemctl enable ostrevan.service' "$work/control/postinst"
check "prerm stops the unit" grep -q 'systemctl stop ostrevan.service' "$work/control/prerm"
check "postrm disables the unit" grep -q 'systemctl disable ostrevan.service' "$work/control/postrm"

dpkg-deb -x "$deb" "$work/root"
check "the packaged binary runs" test "$("$work/root/usr/bin/ostrevan" -v)" = 0.9.4
check "the packaged binary is stripped" \
  bash -c "! readelf -S '$work/root/usr/bin/ostrevan' | grep -q '\.symtab'"
unit=$work/root/usr/lib/systemd/system/ostrevan.service
for setting in KillSignal=SIGINT StateDirectory=ostrevan WorkingDirectory=/var/lib/ostrevan \
               User=ostrevan Restart=on-failure NoNewPrivileges=yes ProtectSystem=strict; do
  check "unit sets $setting" grep -qx "$setting" "$unit"
done
# verify looks for ExecStart and the man page on this machine: point both at the package's copy.
sed "s#^ExecStart=/usr/bin/ostrevan#ExecStart=$work/root/usr/bin/ostrevan#" "$unit" \
  >"$work/ostrevan.service"
check "systemd-analyze verify accepts the unit" \
  env MANPATH="$work/root/usr/share/man" systemd-analyze verify "$work/ostrevan.service"

echo "$passed passed, $failed failed"
test "$failed" -eq 0
