#!/usr/bin/env python3
"""Slow and idle clients against a running server, for a bounded time.

Opens CONNECTIONS connections from one address (127.0.0.2 by default; all of
127/8 is loopback) that each hold the server in one shape:

  body     sends a request with a 60 MB Content-Length, then 1 body byte every 10 s
  headers  sends a request line, then 1 header byte every 10 s
  idle     connects and sends nothing

while a probe from another address (127.0.0.3) calls EchoString every 0.25 s.
Prints how many attack connections the server took, how long it held them
(median and longest, until it closed them or the run ended), how many probe calls
were answered 200, and the server's resident memory (VmRSS, from --pid) at its
highest during the run.

  scripts/attack-slow-clients.py --port 8080 --pid 1234 --shape body --seconds 60
"""
import argparse
import select
import socket
import statistics
import time


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def probe(port, source):
    s = socket.socket()
    s.settimeout(5)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET /datasnap/rest/TServerMethods1/EchoString/probe HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while True:
            part = s.recv(4096)
            if not part:
                break
            data += part
        return data[9:12] == b"200"
    except OSError:
        return False
    finally:
        s.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--pid", type=int, default=0)
    p.add_argument("--shape", choices=["body", "headers", "idle"], default="body")
    p.add_argument("--connections", type=int, default=600)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--source", default="127.0.0.2")
    p.add_argument("--probe-source", default="127.0.0.3")
    a = p.parse_args()

    opened = {}  # socket -> time opened
    held = []    # seconds each attack connection stayed open
    start = time.monotonic()
    for _ in range(a.connections):
        s = socket.socket()
        s.setblocking(True)
        try:
            s.bind((a.source, 0))
            s.connect(("127.0.0.1", a.port))
            if a.shape == "body":
                s.sendall(b"POST /datasnap/rest/TServerMethods1/%22EchoString%22 HTTP/1.1\r\nHost: x\r\n"
                          b"Content-Length: 60000000\r\n\r\n\"")
            elif a.shape == "headers":
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-A: ")
        except OSError:
            s.close()
            continue
        s.setblocking(False)
        opened[s] = time.monotonic()

    probes = answered = 0
    peak = rss_kb(a.pid) if a.pid else 0
    taken = 0
    next_byte = start + 10
    next_probe = start
    refused_at_once = 0
    while time.monotonic() - start < a.seconds:
        now = time.monotonic()
        if now >= next_probe:
            probes += 1
            answered += probe(a.port, a.probe_source)
            next_probe = now + 0.25
        if now >= next_byte and a.shape != "idle":
            for s in list(opened):
                try:
                    s.send(b"x")
                except OSError:
                    pass
            next_byte = now + 10
        readable, _, _ = select.select(list(opened), [], [], 0.05) if opened else ([], [], [])
        for s in readable:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data or data.startswith(b"HTTP/1.1 500"):
                lasted = time.monotonic() - opened.pop(s)
                if data.startswith(b"HTTP/1.1 500") and lasted < 1:
                    refused_at_once += 1
                else:
                    held.append(lasted)
                s.close()
        if a.pid:
            peak = max(peak, rss_kb(a.pid))
    end = time.monotonic()
    for s, t in opened.items():
        held.append(end - t)
        s.close()
    taken = len(held)
    print(f"shape {a.shape}: {a.connections} connections from {a.source} for {a.seconds:.0f} s")
    print(f"  taken by the server: {taken}; refused at once (500): {refused_at_once}")
    if held:
        print(f"  held: median {statistics.median(held):.1f} s, longest {max(held):.1f} s; "
              f"still open at the end: {len(opened)}")
    print(f"  probe from {a.probe_source}: {answered}/{probes} answered 200")
    if a.pid:
        print(f"  server VmRSS at its highest: {peak / 1024:.0f} MB")


if __name__ == "__main__":
    main()
