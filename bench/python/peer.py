#!/usr/bin/env python3
"""A minimal relay client in Python with `websockets`, measured beside the agent: it sends the
authentication message, then delivers each network job (JSON, Base64) to its printer over one
TCP connection, before it takes the next message. Usage: peer.py ws://HOST:PORT/ws/"""
import asyncio
import base64
import json
import socket
import sys

import websockets

AUTH = json.dumps(
    {"account": "bench", "auth": {"key": "bench-key", "user": "bench"}, "id": "1",
     "thread": "qorl"},
    separators=(",", ":"), sort_keys=True) + "\n"


def deliver(address, data):
    host, _, port = address.rpartition(":")
    with socket.create_connection((host, int(port))) as printer:
        printer.sendall(data)


async def main(url):
    # No keep-alive pings: the relay is a benchmark and the agent sends none either.
    async with websockets.connect(url, subprotocols=["qorl"], compression=None,
                                  ping_interval=None, max_size=32768) as link:
        await link.send(AUTH)
        async for text in link:
            message = json.loads(text)
            head, body = message.get("Head") or {}, message.get("Body") or {}
            if head.get("status") != 1 or head.get("session_id") is not None:
                continue
            if body.get("socket") and body.get("payload"):
                deliver(body["socket"], base64.b64decode(body["payload"], validate=True))


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
