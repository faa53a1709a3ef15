#!/usr/bin/env bash
# `make demo`: a relay simulator, a demo printer and the agent, all on loopback. One job is
# printed into demo-out/ at once; then relay commands typed here go to the agent until Ctrl-D.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/demo-out
relay_port=${DEMO_RELAY_PORT:-47700}
printer_port=${DEMO_PRINTER_PORT:-47701}
panel_port=${DEMO_PANEL_PORT:-40009}

mkdir -p "$out"
rm -f "$out"/job-*.prn "$out"/*.log "$out"/relay.in
cat > "$out/conf.json" <<JSON
{
  "Server": { "Host": "127.0.0.1", "Port": "$relay_port", "Secure": "no" },
  "Account": "demo-shop",
  "Id": "1",
  "ControlPanel": { "Host": "127.0.0.1", "Port": "$panel_port" },
  "Auth": { "User": "demo", "API_key": "demo-key" },
  "Lang": "en"
}
JSON
chmod 600 "$out/conf.json"

pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  sleep 0.3
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT INT TERM

wait_for() { # file text seconds
  for _ in $(seq $(($3 * 10))); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "Timed out waiting for '$2' in $1:"; cat "$1"; return 1
}

"$root/$build/tests/ostrevan-demo-printer" "$printer_port" "$out" > "$out/printer.log" &
pids+=($!)
mkfifo "$out/relay.in"
"$root/$build/tests/ostrevan-relay-sim" --port "$relay_port" < "$out/relay.in" > "$out/relay.log" &
pids+=($!)
exec 3> "$out/relay.in"
wait_for "$out/relay.log" "listening" 10
"$root/$build/ostrevan" -c "$out/conf.json" > "$out/agent.log" &
pids+=($!)
wait_for "$out/relay.log" "Auth:" 15
echo "The agent is connected to the relay simulator. Control panel: http://127.0.0.1:$panel_port/"

echo "net 127.0.0.1:$printer_port $root/tools/demo-job.txt" >&3
wait_for "$out/printer.log" "Printed job 1" 15
echo "A job went relay -> agent -> printer and landed in demo-out/job-1.prn:"
echo
cat "$out/job-1.prn"
echo

if [ -t 0 ]; then
  echo "Type relay commands (net HOST:PORT FILE, queue NAME FILE, close CODE, drop); Ctrl-D ends."
  echo "Logs: demo-out/agent.log, demo-out/relay.log, demo-out/printer.log"
  while IFS= read -r line; do
    echo "$line" >&3
    sleep 0.3
    tail -n 2 "$out/relay.log"
  done
fi
