#!/usr/bin/env bash
# Installs a package into a fresh root of its Debian release with apt, which must find every
# dependency in that release (no dpkg --force), and runs it there: `ostrevan -v`, under qemu for
# an ARM package. A package of this machine's architecture also takes one job from a relay
# simulator to a demo printer, both run here on loopback from BUILD_DIR, through the installed
# agent. Usage: install-check.sh SUITE DEB [BUILD_DIR]
set -uo pipefail
suite=$1
deb=$(realpath "$2")
build=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
root_tool=$here/../../scripts/suite-root.sh
arch=$(dpkg-deb -f "$deb" Architecture)
version=$(dpkg-deb -f "$deb" Version)
native=$(dpkg --print-architecture)
share=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$share"
}
trap cleanup EXIT
chmod 755 "$share"
cp "$deb" "$share/"
run_agent=no
case $arch in
  "$native") emulator="" run_agent=yes ;;
  arm64) emulator=qemu-aarch64-static ;;
  armhf) emulator=qemu-arm-static ;;
  *) echo "FAILED: no emulator for $arch" && exit 1 ;;
esac
# qemu's static binary runs in any root; the ARM loader and libraries come from the package's
# dependencies, installed through multiarch.
[ -n "$emulator" ] && cp "$(command -v "$emulator")" "$share/"

wait_for() { # file text seconds [pid that must stay alive]
  local tries
  for ((tries = 0; tries < $3 * 10; tries++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    if [ -n "${4:-}" ] && ! kill -0 "$4" 2>/dev/null; then
      return 1
    fi
    sleep 0.1
  done
  echo "Timed out waiting for '$2' in $1:"
  cat "$1" 2>/dev/null
  return 1
}

# Runs in the root: installs, asks the version, and with a relay starts the agent until the job
# went through (the file done appears) or 120 s passed.
cat >"$share/inside.sh" <<'INSIDE'
set -eu
deb=$1 arch=$2 emulator=$3 run_agent=$4
export DEBIAN_FRONTEND=noninteractive
[ "$arch" = "$(dpkg --print-architecture)" ] || dpkg --add-architecture "$arch"
apt-get update -qq
apt-get install -y -qq --no-install-recommends "/share/$deb" >/share/apt.log 2>&1 ||
  { cat /share/apt.log; exit 1; }
echo "installed: $(dpkg-query -W -f='${Package} ${Version} ${Architecture} ${Status}' ostrevan)"
# The libraries that apt took from the release for it.
sed -n 's/^Setting up \(libssl[^ ]*\|libboost-json[^ ]*\) (\([^)]*\)).*/with: \1 \2/p' /share/apt.log
echo "ostrevan -v: $(${emulator:+/share/$emulator} /usr/bin/ostrevan -v)"
[ "$run_agent" = yes ] || exit 0
cd /share
/usr/bin/ostrevan -c /share/conf.json >/share/agent.log 2>&1 &
agent=$!
for _ in $(seq 1200); do
  [ -e /share/done ] && break
  kill -0 "$agent" 2>/dev/null || { echo "the agent ended early"; exit 1; }
  sleep 0.1
done
kill -INT "$agent"
wait "$agent"
INSIDE

failed=0
if [ "$run_agent" = yes ]; then
  if [ -z "$build" ]; then
    echo "FAILED: the job needs BUILD_DIR with the relay simulator and demo printer"
    exit 1
  fi
  mkdir "$share/printed"
  "$build/tests/ostrevan-demo-printer" 0 "$share/printed" >"$share/printer.log" &
  pids+=($!)
  mkfifo "$share/relay.in"
  "$build/tests/ostrevan-relay-sim" --port 0 <"$share/relay.in" >"$share/relay.log" &
  pids+=($!)
  exec 3>"$share/relay.in"
  wait_for "$share/relay.log" "listening" 10 && wait_for "$share/printer.log" "listening" 10 ||
    exit 1
  relay_port=$(sed -n 's/.*(port \([0-9]*\)).*/\1/p' "$share/relay.log")
  printer_port=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\),.*/\1/p' "$share/printer.log")
  cat >"$share/conf.json" <<JSON
{
  "Server": { "Host": "127.0.0.1", "Port": "$relay_port", "Secure": "no" },
  "Account": "package-check", "Id": "1",
  "ControlPanel": { "Host": "127.0.0.1", "Port": "0" },
  "Auth": { "User": "check", "API_key": "check-key" }, "Lang": "en"
}
JSON
  printf 'package check %s %s\n' "$suite" "$arch" >"$share/job.txt"
fi

echo "Installing $(basename "$deb") into a fresh $suite root"
SUITE_ROOT_SHARE=$share "$root_tool" fresh "$suite" -- \
  bash /share/inside.sh "$(basename "$deb")" "$arch" "${emulator:-}" "$run_agent" \
  >"$share/inside.log" 2>&1 &
inside=$!
if [ "$run_agent" = yes ]; then
  # Installing takes a while before the agent is there to authenticate.
  if wait_for "$share/relay.log" "Auth:" 600 "$inside"; then
    echo "net 127.0.0.1:$printer_port $share/job.txt" >&3
    if wait_for "$share/printer.log" "Printed job 1" 30 &&
       cmp -s "$share/job.txt" "$share/printed/job-1.prn"; then
      job_result="one job: relay -> installed agent -> printer, bytes unchanged"
    else
      echo "FAILED: the job did not reach the printer unchanged"
      sed 's/^/  agent: /' "$share/agent.log"
      failed=1
    fi
  else
    failed=1
  fi
  touch "$share/done"
fi
wait "$inside" || failed=1
cat "$share/inside.log"
[ -n "${job_result:-}" ] && echo "$job_result"
grep -qx "ostrevan -v: ${version%%+*}" "$share/inside.log" || failed=1
if [ "$failed" -ne 0 ]; then
  echo "FAILED: $(basename "$deb") on a fresh $suite root"
  exit 1
fi
echo "PASSED: $(basename "$deb") installs and runs on a fresh $suite root"
