#!/usr/bin/env bash
# Runs the control panel's browser tests against a built agent and relay simulator.
# Usage: run.sh AGENT_BINARY RELAY_SIM_BINARY
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "Usage: $0 AGENT_BINARY RELAY_SIM_BINARY"
  exit 2
fi
here="$(cd "$(dirname "$0")" && pwd)"
export OSTREVAN_BINARY="$(realpath "$1")"
export OSTREVAN_RELAY_SIM="$(realpath "$2")"
for binary in "$OSTREVAN_BINARY" "$OSTREVAN_RELAY_SIM"; do
  if [ ! -x "$binary" ]; then
    echo "Not an executable: $binary"
    exit 2
  fi
done

"$here/install.sh"
cd "$here"
# One file at a time: the files share the two cores with the agent and the browser.
options=(--test --test-concurrency=1)
# A test stuck for 90 s fails on its own where Node knows --test-timeout (20.11 on). Debian 12's
# Node 18 refuses the flag; there ctest's limit on the whole run bounds a stuck test.
if node --test-timeout=90000 --version >/dev/null 2>&1; then
  options+=(--test-timeout=90000)
fi
exec node "${options[@]}" ./*.test.mjs
