#!/usr/bin/env python3
"""500 clients in the wake-up handshake at once while one client polls GET /ping.

Usage: wakeup_load.py PORT KEY [CLIENTS]. Prints the ping latencies (max, p99, median) and how
the wake-ups were answered. Loopback only.
"""
import collections
import socket
import sys
import time

port, key = int(sys.argv[1]), sys.argv[2]
clients = int(sys.argv[3]) if len(sys.argv) > 3 else 500
auth = f"Authorization: Bearer {key}\r\n"

wakeups = []
for _ in range(clients):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"POST /wakeup HTTP/1.1\r\nHost: x\r\n{auth}Content-Length: 0\r\n\r\n".encode())
    wakeups.append(s)

pinger = socket.create_connection(("127.0.0.1", port))
latencies = []
for _ in range(50):
    sent = time.perf_counter()
    pinger.sendall(f"GET /ping HTTP/1.1\r\nHost: x\r\n{auth}\r\n".encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = pinger.recv(4096)
        if not chunk:
            sys.exit("the service closed the ping connection")
        reply += chunk
    latencies.append((time.perf_counter() - sent) * 1000)
    time.sleep(0.01)

answers = collections.Counter()
for s in wakeups:
    s.settimeout(30)
    try:
        data = s.recv(4096)
        answers[data.split(b"\r\n", 1)[0].decode() if data else "closed"] += 1
    except OSError as e:
        answers[type(e).__name__] += 1
    s.close()

latencies.sort()
p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
print(f"{clients} concurrent POST /wakeup; GET /ping every 10 ms meanwhile:")
print(f"  /ping latency: max {latencies[-1]:.2f} ms, p99 {p99:.2f} ms, "
      f"median {latencies[len(latencies) // 2]:.2f} ms (goal: every one < 100 ms)")
print("  wake-up answers: " + ", ".join(f"{n} x {a}" for a, n in sorted(answers.items())))
