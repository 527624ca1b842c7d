#!/usr/bin/env python3
"""Attacks spread over several client addresses, with a probe on another one.

Usage: scripts/attack-addresses.py ATTACK [--program P] [--seconds S] [--attackers N]

Builds the large demo database once (in a scratch folder, or --root), starts the
program headless on a free loopback port with default settings, runs one attack
from N attacker addresses (127.0.0.2 and on; all of 127/8 is loopback) while a
probe on 127.0.0.20 measures what a normal client gets, prints the figures and
the program's highest resident size (VmHWM), and stops the program.

  announced  each attacker sends two POSTs announcing 64 MiB, then one body byte
             every 25 s; the probe uploads a small body every 0.25 s
  trickle    each attacker opens 128 connections that send 150 KB of a body at
             once and then one byte every 5 s; the probe calls EchoString every 0.25 s
  idle       each attacker keeps 128 idle connections open, reconnecting as soon
             as one is closed; the probe as above
  echo       each attacker sends two EchoString calls of a 64 MiB body of
             two-byte characters (a reply three times that) and reads the reply at
             64 KB/s; the probe as above
  images     one attacker opens 128 GetImagens calls and reads them at 8 KB/s
  empresa    one attacker runs 16 GetImagens loops; the probe calls GetEmpresa
             back to back and reports its p50 and p99
  sessions   the attackers open 20,000 sessions (each used twice), then the probe
             opens one and calls in it; then 10,000 more and the probe calls again
"""
import argparse
import multiprocessing
import os
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
PROBE = "127.0.0.20"
ECHO = "/datasnap/rest/TServerMethods1/EchoString/probe"
IMAGES = "/datasnap/rest/TServerMethods1/GetImagens/x/null"
EMPRESA = "/datasnap/rest/TServerMethods1/GetEmpresa"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def connect(port, source, timeout=30):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def request(port, source, method, target, body=b"", headers="", timeout=30):
    """One request on its own connection: (status, head, body), status 0 on failure."""
    try:
        s = connect(port, source, timeout)
        s.sendall(f"{method} {target} HTTP/1.1\r\nHost: x\r\n{headers}Content-Length: {len(body)}\r\n\r\n".encode()
                  + body)
        parts = []
        while True:
            part = s.recv(65536)
            if not part:
                break
            parts.append(part)
        s.close()
        data = b"".join(parts)
        head, _, rest = data.partition(b"\r\n\r\n")
        return int(data[9:12]) if len(data) > 12 else 0, head.decode("latin-1"), rest
    except (OSError, ValueError):
        return 0, "", b""


class Probe(threading.Thread):
    """Calls `call` back to back (with `pause` between) until stopped; keeps the
    outcome and duration of each call."""

    def __init__(self, call, pause=0.25):
        super().__init__(daemon=True)
        self.call, self.pause, self.results, self.stopped = call, pause, [], threading.Event()

    def run(self):
        while not self.stopped.is_set():
            t = time.monotonic()
            ok = self.call()
            self.results.append((ok, time.monotonic() - t))
            self.stopped.wait(self.pause)

    def report(self):
        good = sum(1 for ok, _ in self.results if ok)
        times = sorted(d for _, d in self.results)
        p = lambda q: times[min(len(times) - 1, int(q * len(times)))] if times else float("nan")
        return (f"{good}/{len(self.results)} answered 200, p50 {p(0.5) * 1000:.0f} ms, p99 {p(0.99) * 1000:.0f} ms, "
                f"max {times[-1] * 1000 if times else float('nan'):.0f} ms")


def attackers(n):
    return [f"127.0.0.{2 + i}" for i in range(n)]


def hold(conns, seconds, every, byte=b"x", on_close=None):
    """Keeps the connections, sending `byte` every `every` s (never if 0), until
    `seconds` pass; a closed one is replaced by on_close() when given."""
    end, next_send = time.monotonic() + seconds, time.monotonic() + every
    while time.monotonic() < end:
        if every and time.monotonic() >= next_send:
            for s in list(conns):
                try:
                    s.send(byte)
                except OSError:
                    pass
            next_send += every
        readable = select.select(list(conns), [], [], 0.1)[0] if conns else []
        for s in readable:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                conns.remove(s)
                s.close()
                if on_close:
                    replacement = on_close()
                    if replacement:
                        conns.append(replacement)


def attack_announced(port, a):
    conns = []
    for source in attackers(a.attackers):
        for _ in range(2):
            s = connect(port, source)
            s.sendall(b"POST /datasnap/rest/TServerMethods1/%22EchoString%22 HTTP/1.1\r\nHost: x\r\n"
                      b"Content-Length: 67108000\r\n\r\n\"")
            conns.append(s)
    probe = Probe(lambda: request(port, PROBE, "POST", "/datasnap/rest/TServerMethods1/%22EchoString%22",
                                  b'"' + b"u" * 2000 + b'"')[0] == 200)
    probe.start()
    hold(conns, a.seconds, 25)
    probe.stopped.set(), probe.join()
    return f"uploads from {PROBE}: {probe.report()}; attack connections still open: {len(conns)}"


def attack_trickle(port, a, idle=False):
    def open_one(source):
        try:
            s = connect(port, source)
            s.setblocking(False)
            if not idle:
                head = (b"POST /datasnap/rest/TServerMethods1/%22EchoString%22 HTTP/1.1\r\nHost: x\r\n"
                        b"Content-Length: 60000000\r\n\r\n\"")
                s.setblocking(True)
                s.sendall(head + b"x" * 150_000)
                s.setblocking(False)
            return s
        except OSError:
            return None
    conns, sources = [], attackers(a.attackers)
    for source in sources:
        for _ in range(128):
            s = open_one(source)
            if s:
                conns.append(s)
    opened = len(conns)
    probe = Probe(lambda: request(port, PROBE, "GET", ECHO, timeout=5)[0] == 200)
    probe.start()
    counter = [0]

    def reopen():
        counter[0] += 1
        return open_one(sources[counter[0] % len(sources)])
    hold(conns, a.seconds, 0 if idle else 5, on_close=reopen)
    probe.stopped.set(), probe.join()
    return f"{opened} attack connections opened, {counter[0]} reopened; probe: {probe.report()}"


def slow_readers(port, sources, per_source, method, target, body, rate, seconds):
    conns = []
    for source in sources:
        for _ in range(per_source):
            try:
                s = connect(port, source, 600)
                s.sendall(f"{method} {target} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n\r\n".encode()
                          + body)
                s.setblocking(False)
                conns.append(s)
            except OSError:
                pass
    got = {s: 0 for s in conns}
    end = time.monotonic() + seconds
    while time.monotonic() < end and conns:
        time.sleep(0.5)
        for s in list(conns):
            try:
                data = s.recv(int(rate / 2))
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                conns.remove(s)
                s.close()
            else:
                got[s] += len(data)
    for s in conns:
        s.close()
    return got


def attack_echo(port, a):
    body = b'"' + "é".encode() * (33_554_000) + b'"'
    probe = Probe(lambda: request(port, PROBE, "GET", ECHO, timeout=10)[0] == 200)
    probe.start()
    got = slow_readers(port, attackers(a.attackers), 2, "POST", "/datasnap/rest/TServerMethods1/%22EchoString%22",
                       body, 64 * 1024, a.seconds)
    probe.stopped.set(), probe.join()
    return f"8 echo readers: {sum(1 for v in got.values() if v)} got reply bytes ({sum(got.values()) // 1024} KB); probe: {probe.report()}"


def attack_images(port, a):
    probe = Probe(lambda: request(port, PROBE, "GET", ECHO, timeout=10)[0] == 200)
    probe.start()
    got = slow_readers(port, attackers(1), 128, "GET", IMAGES, b"", 8 * 1024, a.seconds)
    probe.stopped.set(), probe.join()
    return f"128 GetImagens readers: {sum(1 for v in got.values() if v)} got reply bytes; probe: {probe.report()}"


def image_loops(port, source, count, seconds, done):
    """`count` threads calling GetImagens back to back for `seconds`, each reply read
    at full speed into one reused buffer and dropped; adds the calls answered to `done`."""
    end = time.monotonic() + seconds

    def loop():
        buffer = bytearray(1 << 20)
        while time.monotonic() < end:
            try:
                s = connect(port, source, 120)
                s.sendall(f"GET {IMAGES} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                while s.recv_into(buffer):
                    pass
                s.close()
                with done.get_lock():
                    done.value += 1
            except OSError:
                pass
    threads = [threading.Thread(target=loop) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def attack_empresa(port, a):
    # The loops run in a process of their own, so that the probe's timing never
    # waits for the loops' share of the interpreter.
    done = multiprocessing.Value("i", 0)
    loops = multiprocessing.Process(target=image_loops, args=(port, attackers(1)[0], 16, a.seconds + 3, done))
    loops.start()
    time.sleep(3)
    probe = Probe(lambda: request(port, PROBE, "GET", EMPRESA, timeout=60)[0] == 200, pause=0)
    probe.start()
    time.sleep(a.seconds)
    probe.stopped.set(), probe.join()
    loops.join()
    return f"GetEmpresa beside 16 GetImagens loops ({done.value} done): {probe.report()}"


def attack_sessions(port, a):
    def flood(count):
        def one(source, n):
            for _ in range(n):
                _, head, _ = request(port, source, "GET", ECHO)
                sid = head.split("dssession=")[1].split(",")[0] if "dssession=" in head else ""
                request(port, source, "GET", ECHO, headers=f"Pragma: dssession={sid}\r\n")
        sources = attackers(a.attackers)
        threads = [threading.Thread(target=one, args=(s, count // len(sources))) for s in sources]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def victim():
        _, head, _ = request(port, PROBE, "GET", ECHO)
        sid = head.split("dssession=")[1].split(",")[0]
        return sid, request(port, PROBE, "GET", ECHO, headers=f"Pragma: dssession={sid}\r\n")[0]
    t = time.monotonic()
    flood(20_000)
    first = time.monotonic() - t
    sid, second_call = victim()
    flood(10_000)
    later = request(port, PROBE, "GET", ECHO, headers=f"Pragma: dssession={sid}\r\n")[0]
    return (f"20,000 sessions in {first:.1f} s; the probe's new session, second call: {second_call}; "
            f"after 10,000 more: {later}")


ATTACKS = {"announced": attack_announced, "trickle": attack_trickle,
           "idle": lambda port, a: attack_trickle(port, a, idle=True), "echo": attack_echo,
           "images": attack_images, "empresa": attack_empresa, "sessions": attack_sessions}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("attack", choices=sorted(ATTACKS))
    p.add_argument("--program", default=os.path.join(REPO, "build", "servidor-vendas"))
    p.add_argument("--root", help="a folder with the large demo database (built there when missing)")
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--attackers", type=int, default=4)
    a = p.parse_args()
    root = a.root or tempfile.mkdtemp(prefix="vendas-attack.")
    if not os.path.exists(os.path.join(root, "DADOS", "VENTORAX.FDB")):
        subprocess.run([os.path.join(REPO, "db", "create-demo-db.sh"), root, "--large"], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(root, "CVENDEXT.INI"), "w") as f:
            f.write("CLIVENDEDOR=NAO\r\n")
    os.makedirs(os.path.join(root, "work"), exist_ok=True)
    port = free_port()
    env = dict(os.environ, VENDAS_ROOT=root, VENDAS_LOG_LEVEL="error")
    proc = subprocess.Popen([a.program, "--headless", "--port", str(port)], cwd=os.path.join(root, "work"), env=env)
    try:
        for _ in range(600):
            if request(port, "127.0.0.1", "GET", ECHO, timeout=2)[0] == 200:
                break
            time.sleep(0.1)
        print(f"{a.attack}: {ATTACKS[a.attack](port, a)}")
        print(f"  program VmHWM {status_kb(proc.pid, 'VmHWM') // 1024} MB, VmRSS now "
              f"{status_kb(proc.pid, 'VmRSS') // 1024} MB")
        t = time.monotonic()
    finally:
        proc.terminate()
        proc.wait(60)
    print(f"  stopped in {time.monotonic() - t:.1f} s")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
