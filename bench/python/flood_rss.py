#!/usr/bin/env python3
"""The agent's memory under a relay that floods it: a relay written at the socket level opens the
link, waits until the agent is idle, then floods it for a while and samples the agent's RSS.

  ping   pings as fast as the socket takes them, and the relay never reads
  empty  empty text messages while a job is in hand (a printer whose connect hangs until its
         10 s limit; a new such job every few MB, so that one is nearly always in hand)

Prints the idle figures, the peak and the last sample (VmRSS and RssAnon, in MB), and whether the
agent is alive and connected again at the end. Plain sockets only, no third-party module.

Usage: flood_rss.py AGENT [--kind ping|empty] [--seconds 60] [--cap-mb 2048]
"""
import argparse
import base64
import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def memory(pid):
    """VmRSS and RssAnon of `pid` in kB, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            fields = dict(line.split(":", 1) for line in status if ":" in line)
        return int(fields["VmRSS"].split()[0]), int(fields["RssAnon"].split()[0])
    except (OSError, KeyError):
        return None


def upgrade(conn):
    """Reads the agent's upgrade request and accepts it with "qorl"; then reads its auth frame."""
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = conn.recv(4096)
        if not chunk:
            raise ConnectionError("no upgrade request")
        request += chunk
    key = next(line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
               if line.lower().startswith(b"sec-websocket-key:"))
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                 b"Connection: Upgrade\r\nSec-WebSocket-Protocol: qorl\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")


def text_frame(payload):
    size = len(payload)
    if size < 126:
        return bytes([0x81, size]) + payload
    return bytes([0x81, 126, size >> 8, size & 0xFF]) + payload


def hanging_printer():
    """A printer address whose connects hang: a listener that never accepts, its queue full."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fillers = []
    for _ in range(3):
        filler = socket.socket()
        filler.setblocking(False)
        try:
            filler.connect(listener.getsockname())
        except BlockingIOError:
            pass
        fillers.append(filler)
    return listener, fillers


class Relay:
    def __init__(self, kind, stop):
        self.kind = kind
        self.stop = stop
        self.flooding = threading.Event()
        self.connections = 0
        self.sent = 0
        self.keep = []  # hanging printers, alive for the whole run
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while not self.stop.is_set():
            conn, _ = self.server.accept()
            try:
                upgrade(conn)
            except OSError:
                conn.close()
                continue
            self.connections += 1
            threading.Thread(target=self.flood, args=(conn,), daemon=True).start()

    def job_for_hanging_printer(self):
        listener, fillers = hanging_printer()
        self.keep.append((listener, fillers))
        address = "127.0.0.1:%d" % listener.getsockname()[1]
        message = json.dumps({"Head": {"status": 1},
                              "Body": {"socket": address,
                                       "payload": base64.b64encode(b"job").decode()}})
        return text_frame(message.encode())

    def flood(self, conn):
        self.flooding.wait()
        if self.kind == "ping":
            chunk = bytes([0x89, 0x01, 0x70]) * 20000
        else:
            chunk = bytes([0x81, 0x00]) * 32768
        try:
            while not self.stop.is_set():
                if self.kind == "empty" and self.sent % (4 << 20) < len(chunk):
                    conn.sendall(self.job_for_hanging_printer())
                conn.sendall(chunk)
                self.sent += len(chunk)
        except OSError:
            pass
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("agent")
    parser.add_argument("--kind", choices=["ping", "empty"], default="ping")
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--cap-mb", type=int, default=2048,
                        help="end the flood early once the agent's RSS passes this")
    args = parser.parse_args()

    stop = threading.Event()
    relay = Relay(args.kind, stop)
    scratch = tempfile.mkdtemp(prefix="ostrevan-flood-")
    panel = socket.socket()
    panel.bind(("127.0.0.1", 0))
    panel_port = panel.getsockname()[1]
    panel.close()
    conf = os.path.join(scratch, "conf.json")
    with open(conf, "w") as out:
        json.dump({"Server": {"Host": "127.0.0.1", "Port": str(relay.port), "Secure": "no"},
                   "Account": "flood", "Id": "1",
                   "ControlPanel": {"Host": "127.0.0.1", "Port": str(panel_port)},
                   "Auth": {"User": "flood", "API_key": "flood-key"}, "Lang": "en"}, out)
    agent = subprocess.Popen([args.agent, "-c", conf], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, cwd=scratch)
    try:
        while relay.connections == 0:
            time.sleep(0.1)
        time.sleep(2)
        idle = memory(agent.pid)
        print(f"{args.kind}: idle VmRSS {idle[0] / 1024:.1f} MB, RssAnon {idle[1] / 1024:.1f} MB")
        relay.flooding.set()
        peak = idle
        started = time.monotonic()
        last = idle
        while time.monotonic() - started < args.seconds:
            time.sleep(1)
            now = memory(agent.pid)
            if now is None:
                print(f"{args.kind}: the agent died after {time.monotonic() - started:.0f} s")
                return 1
            last = now
            peak = (max(peak[0], now[0]), max(peak[1], now[1]))
            if now[0] > args.cap_mb * 1024:
                print(f"{args.kind}: past {args.cap_mb} MB after "
                      f"{time.monotonic() - started:.0f} s; flood ended early")
                break
        stop.set()
        connections = relay.connections
        print(f"{args.kind}: after {time.monotonic() - started:.0f} s: peak VmRSS {peak[0] / 1024:.1f} MB "
              f"(+{(peak[0] - idle[0]) / 1024:.1f}), RssAnon {peak[1] / 1024:.1f} MB "
              f"(+{(peak[1] - idle[1]) / 1024:.1f}); last VmRSS {last[0] / 1024:.1f} MB; "
              f"{relay.sent / 1e6:.0f} MB sent; {connections} connection(s)")
        print(f"{args.kind}: agent alive: {agent.poll() is None}")
    finally:
        agent.kill()
        agent.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
