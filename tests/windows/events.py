#!/usr/bin/env python3
"""The service's event stream, one message a line, for the Windows smoke suite.

    events.py <port> <key file>

Opens ws://127.0.0.1:<port>/events with the access key (the query value "key"), prints every
text message on a line of its own as it arrives (flushed), answers the service's pings, and
ends when the service closes the stream. "events: open" on standard error says that the
stream is open. Python's standard library only.
"""
import base64
import os
import socket
import struct
import sys


def send_frame(sock, opcode, payload=b""):
    # A client's frames are masked.
    mask = os.urandom(4)
    head = bytes([0x80 | opcode])
    if len(payload) < 126:
        head += bytes([0x80 | len(payload)])
    else:
        head += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    sock.sendall(head + mask + body)


def read_exactly(stream, size):
    data = stream.read(size)
    if data is None or len(data) < size:
        raise EOFError
    return data


def main():
    port = int(sys.argv[1])
    with open(sys.argv[2], encoding="ascii") as f:
        key = f.read().strip()
    sock = socket.create_connection(("127.0.0.1", port))
    nonce = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(
        (
            f"GET /events?key={key} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {nonce}\r\nSec-WebSocket-Version: 13\r\n\r\n"
        ).encode()
    )
    stream = sock.makefile("rb")
    status = stream.readline()
    if b" 101 " not in status:
        print(f"events: no WebSocket upgrade: {status!r}", file=sys.stderr)
        return 1
    while stream.readline() not in (b"\r\n", b""):
        pass
    print("events: open", file=sys.stderr, flush=True)
    message = b""
    try:
        while True:
            first, second = read_exactly(stream, 2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", read_exactly(stream, 2))[0]
            elif length == 127:
                length = struct.unpack(">Q", read_exactly(stream, 8))[0]
            payload = read_exactly(stream, length)
            opcode = first & 0x0F
            if opcode == 0x8:
                return 0
            if opcode == 0x9:
                send_frame(sock, 0xA, payload)
            elif opcode in (0x0, 0x1):
                message += payload
                if first & 0x80:
                    print(message.decode("utf-8", "replace"), flush=True)
                    message = b""
    except (EOFError, ConnectionError):
        return 0


if __name__ == "__main__":
    sys.exit(main())
