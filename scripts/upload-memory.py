#!/usr/bin/env python3
"""Memory the server takes for three hostile uploads (on demand, loopback only).

Usage: scripts/upload-memory.py [PROGRAM]      (default: build/servidor-vendas)

For each attack it builds a fresh demo database (once), starts PROGRAM headless
on a free loopback port, reads its resident size, sends the one request within a
session, and reads the highest resident size the process reached (VmHWM) and
its resident size afterwards while the session is still open (VmRSS); then it
stops the program. Each request is sent once, with a 120 s time-out.

  nulls  a 200-column x 100,000-row upload whose cells are all NULL, posted to
         PutPedido (about 245 KB on the wire)
  refs   a list of one image (a 60 MB blob of zeros, about 60 KB compressed)
         and nine {"ref":...} entries standing for it, posted to PutPedido
  empty  a 66 MB body "[{},{},...]" posted to PutPedido
"""
import base64
import http.client
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


# --- a binary dataset image, written by hand --------------------------------

class Image:
    def __init__(self):
        self.names, self.body = [], bytearray()

    def idx(self, name):
        if name not in self.names:
            self.names.append(name)
        return self.names.index(name)

    def obj(self, name):
        self.body += bytes([0xFF, self.idx(name)])

    def end(self, n=1):
        self.body += b"\xFE" * n

    def prop(self, name, value):
        self.body += struct.pack("<H", self.idx(name)) + value

    def text(self, s):
        u = s.encode("utf-16-le")
        return struct.pack("<I", len(u)) + u

    def enum(self, name, value):
        v = self.idx(value)
        self.prop(name, struct.pack("<H", v))

    def table(self, columns):
        self.obj("Manager"); self.obj("TableList"); self.obj("Table"); self.obj("ColumnList")
        for name, dtype in columns:
            self.obj("Column"); self.prop("Name", self.text(name)); self.enum("DataType", dtype); self.end()
        self.end(); self.obj("RowList")

    def finish(self):
        self.end(4)  # RowList, Table, TableList, Manager
        dictionary = b"".join(struct.pack("<H", 2 * len(n)) + n.encode("utf-16-le") for n in self.names)
        return b"ADBS" + struct.pack("<HHI", 15, 0, 12 + len(self.body)) + bytes(self.body) + dictionary


def encoded(image):
    return base64.b64encode(zlib.compress(image)).decode()


def list_node(values, refs=0):
    members = []
    for k, value in enumerate(values):
        i = 3 + 3 * k
        members.append({"type": "System.JSON.TJSONPair", "id": i, "fields": {
            "FJsonString": {"type": "System.JSON.TJSONString", "id": i + 1,
                            "fields": {"FValue": "FDMemTable1", "FIsNull": False, "FOwned": True}},
            "FJsonValue": {"type": "System.JSON.TJSONString", "id": i + 2,
                           "fields": {"FValue": value, "FIsNull": False, "FOwned": True}},
            "FOwned": True}})
    members += [{"type": "System.JSON.TJSONPair", "ref": 3}] * refs
    return json.dumps({"type": "Data.FireDACJSONReflect.TFDJSONDataSets", "id": 1, "fields": {
        "FDataSets": {"type": "System.JSON.TJSONObject", "id": 2,
                      "fields": {"FMembers": members, "FOwned": True}}}})


def nulls_body():
    img = Image()
    img.table([("C%d" % i, "dtInt32") for i in range(200)])
    for r in range(100000):
        img.obj("Row"); img.prop("RowID", struct.pack("<I", r)); img.obj("Original"); img.end(2)
    return list_node([encoded(img.finish())])


def refs_body():
    img = Image()
    img.table([("B", "dtBlob")])
    n = 60 * 1000 * 1000
    img.obj("Row"); img.obj("Original")
    img.body += struct.pack("<HI", 0, n) + bytes(n)
    img.end(2)
    return list_node([encoded(img.finish())], refs=9)


def empty_body():
    return "[" + ",".join(["{}"] * 22000000) + "]"


# --- the program ---------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) // 1024  # MB
    return -1


def request(port, method, path, body=None, session=None, timeout=120):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = {"Content-Type": "application/json"}
    if session:
        headers["Pragma"] = "dssession=" + session
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    data = r.read()
    pragma = r.getheader("Pragma") or ""
    c.close()
    sid = pragma.split(",")[0].split("=", 1)[1] if pragma.startswith("dssession=") else None
    return r.status, data, sid


def run(program, root, name, body):
    port = free_port()
    env = dict(os.environ, VENDAS_ROOT=root, VENDAS_LOG_LEVEL="error")
    proc = subprocess.Popen([program, "--headless", "--port", str(port)], cwd=os.path.join(root, "work"),
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(300):
            try:
                _, _, sid = request(port, "GET", "/datasnap/rest/TServerMethods1/EchoString/a", timeout=2)
                break
            except OSError:
                time.sleep(0.1)
        else:
            raise SystemExit("the program did not answer")
        before = status(proc.pid, "VmRSS")
        t = time.time()
        code, reply, _ = request(port, "POST", "/datasnap/rest/TServerMethods1/%22PutPedido%22", body, sid)
        seconds = time.time() - t
        time.sleep(0.5)
        peak, held = status(proc.pid, "VmHWM"), status(proc.pid, "VmRSS")
        print("%-6s body %9.1f KB  status %d in %5.1f s  RSS before %5d MB  peak %5d MB  held after %5d MB  %s" % (
            name, len(body) / 1000, code, seconds, before, peak, held, reply[:90].decode(errors="replace")))
        sys.stdout.flush()
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    program = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "servidor-vendas"))
    root = tempfile.mkdtemp(prefix="upload-memory-")
    try:
        subprocess.run([os.path.join(ROOT, "db", "create-demo-db.sh"), root], check=True, stdout=subprocess.DEVNULL)
        os.makedirs(os.path.join(root, "work"), exist_ok=True)
        for name, make in (("nulls", nulls_body), ("refs", refs_body), ("empty", empty_body)):
            run(program, root, name, make())
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
