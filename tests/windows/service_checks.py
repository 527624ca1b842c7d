#!/usr/bin/env python3
"""The Windows service under Wine's service manager (sc create, start, query, stop, delete):
  - the program as a service that cannot start writes why to servidor-vendas.log in
    the installation root (beside the program when the settings cannot be read), and
    the manager shows it stopped with the program's exit status as its exit code;
  - a service that runs (stop_probe --service: the program's service and stop code,
    without a database) reports itself running, and on `sc stop` lets the request in
    progress finish before it reports itself stopped with exit code 0.
Each service is installed under a name of its own and removed afterwards.

usage: service_checks.py SERVER_EXE STOP_PROBE_EXE WORK_DIR   (WINEPREFIX set by the caller)
"""
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import time

exe, probe, work = sys.argv[1:4]
failures = []


def wine(*args):
    # Output to files, not pipes: the service processes Wine starts would keep a
    # pipe open after the command ends.
    with open(os.path.join(work, "out.txt"), "w+b") as out:
        status = subprocess.call(["wine", *args], stdin=subprocess.DEVNULL, stdout=out, stderr=out, timeout=120)
        out.seek(0)
        text = out.read().decode("utf-8", "replace").replace("\r\n", "\n")
        return status, text if status == 0 else "wine %s: status %d\n%s" % (" ".join(args), status, text)


def windows_path(path):
    return wine("winepath", "-w", path)[1].strip()


def check(ok, what, text=""):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what + ":\n" + text)
    return ok


def query(name):
    """The service's state name and its (win32, service-specific) exit codes."""
    _, text = wine("sc", "query", name)
    state = re.search(r"STATE\s*:\s*\d+\s+(\w+)", text)
    win32 = re.search(r"WIN32_EXIT_CODE\s*:\s*(\d+)", text)
    specific = re.search(r"SERVICE_EXIT_CODE\s*:\s*(\d+)", text)
    return (state.group(1) if state else text.strip(), int(win32.group(1)) if win32 else None,
            int(specific.group(1)) if specific else None)


def wait_until(condition, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    return None


def wait_for_state(name, wanted):
    return wait_until(lambda: query(name)[0] == wanted) is not None


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace").replace("\r\n", "\n")
    except OSError:
        return ""


class Service:
    def __init__(self, command_line):
        self.name = "vendas-test-" + secrets.token_hex(4)
        status, text = wine("sc", "create", self.name, "binPath=", command_line)
        self.created = check(status == 0, "sc create " + self.name, text)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if query(self.name)[0] not in ("STOPPED",):
            wine("sc", "stop", self.name)
            wait_for_state(self.name, "STOPPED")
        status, text = wine("sc", "delete", self.name)
        check(status == 0, "sc delete " + self.name, text)


def start(name):
    """sc start, tried again for up to a minute while the service has not run at all
    (Wine's service manager refused a start now and then while the prefix was busy);
    the status and output of the last try."""
    deadline = time.monotonic() + 60
    while True:
        status, text = wine("sc", "start", name)
        state, win32, _ = query(name)
        if status == 0 or state != "STOPPED" or win32 not in (0, 1077) or time.monotonic() > deadline:
            return status, text
        print("sc start %s refused, trying again: %s" % (name, text.strip()))
        time.sleep(1)


shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)

# The program as a service, with no Firebird client: it cannot start. Two
# installations: one whose settings name an existing root (the log goes there),
# one whose settings file is broken (the log goes beside the program).
for case, settings, status_wanted, log_under, line_wanted in (
        ("root", "root = {root}\n", 1, "root", "the Firebird client (fbclient.dll) was not found"),
        ("bad settings", "no_such_setting = 1\n", 2, "program", "no_such_setting"),
):
    base = os.path.join(work, case.replace(" ", "-"))
    program_dir, root = os.path.join(base, "program"), os.path.join(base, "root")
    os.makedirs(program_dir)
    os.makedirs(os.path.join(root, "work"))
    program = os.path.join(program_dir, "servidor-vendas.exe")
    shutil.copy(exe, program)
    with open(os.path.join(program_dir, "servidor-vendas.conf"), "w") as f:
        f.write(settings.format(root=windows_path(root)))
    with Service('"%s" --service' % windows_path(program)) as service:
        status, text = start(service.name)
        check(status == 0, case + ": sc start", text)
        stopped = wait_for_state(service.name, "STOPPED")
        state, win32, specific = query(service.name)
        check(stopped and win32 == 1066 and specific == status_wanted,
              "%s: stopped with the service-specific exit code %d (got %s, %s, %s)" %
              (case, status_wanted, state, win32, specific))
        log = os.path.join(root if log_under == "root" else program_dir, "servidor-vendas.log")
        text = read(log)
        check(line_wanted in text, "%s: the failure is in %s" % (case, log), text)

# The service that runs, stopped by the manager with a request in progress.
output = os.path.join(work, "probe.txt")
with Service('"%s" "%s" --service' % (windows_path(probe), windows_path(output))) as service:
    status, text = start(service.name)
    check(status == 0, "probe: sc start", text)
    check(wait_for_state(service.name, "RUNNING"), "probe: reports itself running", str(query(service.name)))
    port = wait_until(lambda: re.search(r"listening (\d+)", read(output)))
    if check(port is not None, "probe: listens", read(output)):
        body = b"still here"
        client = socket.create_connection(("127.0.0.1", int(port.group(1))), timeout=60)
        client.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n"
                       % len(body))
        interim = b""
        while b"\r\n\r\n" not in interim:
            piece = client.recv(1)
            if not piece:
                break
            interim += piece
        check(interim.startswith(b"HTTP/1.1 100 "), "probe: the request is in progress", repr(interim))
        client.sendall(body[:4])
        status, text = wine("sc", "stop", service.name)
        check(status == 0, "probe: sc stop", text)
        check(wait_until(lambda: "stopping on service stop" in read(output)) is not None,
              "probe: the manager's stop is a stop request", read(output))
        client.sendall(body[4:])
        reply = b""
        while True:
            piece = client.recv(65536)
            if not piece:
                break
            reply += piece
        client.close()
        check(reply.startswith(b"HTTP/1.1 200 OK") and reply.endswith(b"\r\n\r\n" + body),
              "probe: the request in progress is answered after the stop", repr(reply))
        check(wait_for_state(service.name, "STOPPED"), "probe: stopped", str(query(service.name)))
        state, win32, specific = query(service.name)
        check(win32 == 0 and specific == 0, "probe: exit code 0 (got %s, %s)" % (win32, specific))
        check("\nstopped\n" in read(output), "probe: the stop ran to its end", read(output))

if failures:
    print("\n\n".join(failures))
    sys.exit(1)
