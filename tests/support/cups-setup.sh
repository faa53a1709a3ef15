#!/usr/bin/env bash
# Makes a local CUPS scheduler run and (re)creates a raw queue whose device is a test printer on
# loopback. Safe to run again. Usage: cups-setup.sh QUEUE PORT
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 QUEUE PORT"
  exit 2
fi
queue=$1
port=$2

# Only this machine's own scheduler, through its Unix socket. Without a socket the CUPS tools fall
# back to localhost:631, which may be another scheduler: one in the host of a container or chroot
# that shares its network refuses this root's cupsctl with "Unauthorized", and answers lpstat as
# if this machine's scheduler were running.
export CUPS_SERVER=/run/cups/cups.sock

scheduler_running() {
  [ "$(lpstat -r 2>/dev/null)" = "scheduler is running" ]
}

wait_for_scheduler() {
  for _ in $(seq 1 50); do
    scheduler_running && return 0
    sleep 0.2
  done
  return 1
}

for tool in cupsd lpstat lpadmin cupsctl lpr; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "cups-setup: $tool is missing; install cups, cups-bsd and cups-client (scripts/install-deps.sh test)"
    exit 1
  fi
done

# There is no systemd to start it here: cupsd puts itself in the background.
if ! scheduler_running; then
  /usr/sbin/cupsd || true
  if ! wait_for_scheduler; then
    echo "cups-setup: the CUPS scheduler could not be started"
    exit 1
  fi
fi

# Keep the scheduler to this machine. cupsctl restarts cupsd, so only when a setting differs.
settings=$(cupsctl 2>/dev/null || true)
if ! grep -qx '_share_printers=0' <<<"$settings" || ! grep -qx '_remote_any=0' <<<"$settings" ||
   ! grep -qx 'Browsing No' /etc/cups/cupsd.conf 2>/dev/null; then
  cupsctl --no-share-printers --no-remote-any Browsing=No
  if ! wait_for_scheduler; then
    echo "cups-setup: the CUPS scheduler did not come back after cupsctl"
    exit 1
  fi
fi

# A raw queue passes the job's bytes to the device unchanged. lpadmin warns that raw queues are
# deprecated; they still work.
if ! lpadmin -p "$queue" -E -v "socket://127.0.0.1:$port" -m raw >/dev/null 2>&1; then
  echo "cups-setup: could not create the queue $queue"
  lpadmin -p "$queue" -E -v "socket://127.0.0.1:$port" -m raw || true
  exit 1
fi
echo "cups-setup: queue $queue -> socket://127.0.0.1:$port"
