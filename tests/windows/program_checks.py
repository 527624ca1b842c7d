#!/usr/bin/env python3
"""Runs the Windows program under Wine, in a scratch folder of its own:
  - --version answers;
  - with no fbclient.dll anywhere it exits 1 with one line naming where it looked;
  - a DLL beside it that is not a Firebird client is named as such;
  - the Firebird installation the registry names is looked in;
  - bad settings (environment, --config, the file beside the program) end it with 2
    and the reason, before the client is looked for.

usage: program_checks.py SERVER_EXE FAKE_CLIENT_DLL WORK_DIR   (WINEPREFIX set by the caller)
"""
import os
import re
import shutil
import subprocess
import sys

exe, fake, work = sys.argv[1:4]
KEY = r"HKLM\SOFTWARE\Firebird Project\Firebird Server\Instances"
failures = []


def wine(*args):
    # Output to files, not pipes: a Wine service process started by the first
    # call would keep a pipe open after the program ends.
    with open(os.path.join(work, "out.txt"), "w+b") as out:
        status = subprocess.call(["wine", *args], stdin=subprocess.DEVNULL, stdout=out, stderr=out, timeout=120)
        out.seek(0)
        return status, out.read().decode("utf-8", "replace").replace("\r\n", "\n")


def windows_path(path):
    return wine("winepath", "-w", path)[1].strip()


def check(ok, what, text):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what + ":\n" + text)


shutil.rmtree(work, ignore_errors=True)
os.makedirs(os.path.join(work, "firebird"))
program = os.path.join(work, "servidor-vendas.exe")
shutil.copy(exe, program)
with open(os.path.join(work, "empty.conf"), "w"):
    pass
os.environ["VENDAS_CONFIG"] = os.path.join(work, "empty.conf")
wine("reg", "delete", KEY, "/f")

status, text = wine(program, "--version")
check(status == 0 and re.match(r"servidor-vendas \d+\.\d+\.\d+\n$", text), "--version answers", text)

status, text = wine(program, "--headless")
lines = text.splitlines()
check(status == 1, "no client: exit status 1 (got %d)" % status, text)
check(len(lines) == 1, "no client: one line", text)
line = lines[0] if lines else ""
check(line.startswith("servidor-vendas: the Firebird client (fbclient.dll) was not found; looked at "),
      "no client: the line says what is missing", text)
check(re.search(r"[A-Z]:\\.*\\program-checks\\fbclient\.dll", line) is not None,
      "no client: the line names the file beside the program", text)
check("no Firebird installation named in the registry" in line, "no client: the line names the registry", text)
check("search path" in line, "no client: the line names the search path", text)

shutil.copy(fake, os.path.join(work, "fbclient.dll"))
status, text = wine(program, "--headless")
check(status == 1 and "fbclient.dll (not a Firebird 3 or later client)" in text,
      "a foreign fbclient.dll beside the program is named", text)
os.remove(os.path.join(work, "fbclient.dll"))

shutil.copy(fake, os.path.join(work, "firebird", "fbclient.dll"))
windows_dir = windows_path(os.path.join(work, "firebird"))
wine("reg", "add", KEY, "/v", "DefaultInstance", "/d", windows_dir, "/f")
status, text = wine(program, "--headless")
wine("reg", "delete", KEY, "/f")
check(status == 1 and windows_dir + "\\fbclient.dll (not a Firebird 3 or later client)" in text,
      "the installation the registry names is looked in", text)

# Settings: each bad one ends the program with 2 and one line naming it.
beside = os.path.join(work, "servidor-vendas.conf")
unknown = os.path.join(work, "unknown.conf")
with open(unknown, "w") as f:
    f.write("# ok\ncolour = blue\n")
for name, args, env, beside_text, wanted in (
        ("bad setting from the environment", [], {"VENDAS_PORT": "abc"}, None,
         "Invalid value for setting 'port': 'abc'"),
        ("unknown setting in --config", ["--config", windows_path(unknown)], {}, None, "Unknown setting 'colour'"),
        ("missing --config file", ["--config", windows_path(os.path.join(work, "none.conf"))], {}, None,
         "not found"),
        ("bad setting in the file beside the program", [], {}, "log_level = loud\n",
         "Invalid value for setting 'log_level': 'loud'"),
        ("missing password file", [], {}, "db_password_file = C:\\no\\such\\file.txt\n",
         "Cannot read the password file"),
):
    saved = dict(os.environ)
    os.environ.update(env)
    if beside_text is not None:
        del os.environ["VENDAS_CONFIG"]
        with open(beside, "w") as f:
            f.write(beside_text)
    status, text = wine(program, "--headless", *args)
    os.environ.clear()
    os.environ.update(saved)
    if os.path.exists(beside):
        os.remove(beside)
    check(status == 2 and text.startswith("servidor-vendas: ") and wanted in text and text.count("\n") == 1,
          "%s: exit status 2 and the reason (got %d)" % (name, status), text)

if failures:
    print("\n\n".join(failures))
    sys.exit(1)
