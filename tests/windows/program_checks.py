#!/usr/bin/env python3
"""Runs the Windows program under Wine, in a scratch folder of its own:
  - --version answers;
  - with no fbclient.dll anywhere it exits 1 with one line naming where it looked;
  - a DLL beside it that is not a Firebird client (exports nothing it needs, or
    gives no master interface) is named as such;
  - the Firebird installation the registry names is looked in;
  - bad settings (environment, --config, the file beside the program) end it with 2
    and the reason, before the client is looked for; so do settings files that are
    not UTF-8 text, while UTF-8 with a byte-order mark and UTF-16 read as text;
  - names outside the ANSI code page (the program's folder, --config, the
    environment) reach the settings as they are.

usage: program_checks.py SERVER_EXE FAKE_CLIENT_DLL NULL_MASTER_DLL WORK_DIR   (WINEPREFIX set by the caller)
"""
import os
import re
import shutil
import subprocess
import sys

exe, fake, null_master, work = sys.argv[1:5]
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

for name, dll in (("a foreign fbclient.dll", fake), ("a client without a master interface", null_master)):
    shutil.copy(dll, os.path.join(work, "fbclient.dll"))
    status, text = wine(program, "--headless")
    check(status == 1 and "fbclient.dll (not a Firebird 3 or later client)" in text,
          "%s beside the program is named (got %d)" % (name, status), text)
    os.remove(os.path.join(work, "fbclient.dll"))

wine("reg", "add", KEY, "/v", "DefaultInstance", "/d", "", "/f")
status, text = wine(program, "--headless")
wine("reg", "delete", KEY, "/f")
check(status == 1 and "no Firebird installation named in the registry" in text,
      "an empty installation folder in the registry names none", text)

shutil.copy(fake, os.path.join(work, "firebird", "fbclient.dll"))
windows_dir = windows_path(os.path.join(work, "firebird"))
wine("reg", "add", KEY, "/v", "DefaultInstance", "/d", windows_dir, "/f")
status, text = wine(program, "--headless")
wine("reg", "delete", KEY, "/f")
check(status == 1 and windows_dir + "\\fbclient.dll (not a Firebird 3 or later client)" in text,
      "the installation the registry names is looked in", text)

# Settings: each bad one ends the program with 2 and one line naming it. A name
# outside the ANSI code page (Greek) and one inside it (Portuguese).
beside = os.path.join(work, "servidor-vendas.conf")
unknown = os.path.join(work, "unknown.conf")
with open(unknown, "w") as f:
    f.write("# ok\ncolour = blue\n")
loud = os.path.join(work, "configura\u00e7\u00e3o \u03a9.conf")
with open(loud, "w", encoding="utf-8") as f:
    f.write("log_level = loud\n")
LOUD = "Invalid value for setting 'log_level': 'loud'"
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
        ("--config naming a file outside the ANSI code page", ["--config", windows_path(loud)], {}, None, LOUD),
        ("VENDAS_CONFIG naming a file outside the ANSI code page", [], {"VENDAS_CONFIG": windows_path(loud)}, None,
         LOUD),
        ("UTF-8 with a byte-order mark", [], {}, b"\xef\xbb\xbflog_level = loud\r\n", LOUD),
        ("UTF-16 (Notepad's Unicode)", [], {}, "log_level = loud\r\n".encode("utf-16"), LOUD),
        ("UTF-16 big-endian", [], {}, b"\xfe\xff" + "log_level = loud\r\n".encode("utf-16-be"), LOUD),
        ("the ANSI code page", [], {}, "# raiz\nroot = C:\\S\u00e3o Paulo\n".encode("cp1252"),
         "line 2: not UTF-8 text (save the file as UTF-8)"),
        ("UTF-16 without a byte-order mark", [], {}, "port = 8080\n".encode("utf-16-le"),
         "line 1: not UTF-8 text"),
        ("a NUL byte", [], {}, b"port = 80\x0080\n", "line 1: not UTF-8 text"),
        ("a file over 1 MB", [], {}, b"# " + b"x" * (1 << 20) + b"\n", "is larger than 1 MB"),
):
    saved = dict(os.environ)
    os.environ.update(env)
    if beside_text is not None:
        del os.environ["VENDAS_CONFIG"]
        with open(beside, "wb") as f:
            f.write(beside_text if isinstance(beside_text, bytes) else beside_text.encode())
    status, text = wine(program, "--headless", *args)
    os.environ.clear()
    os.environ.update(saved)
    if os.path.exists(beside):
        os.remove(beside)
    check(status == 2 and text.startswith("servidor-vendas: ") and wanted in text and text.count("\n") == 1,
          "%s: exit status 2 and the reason (got %d)" % (name, status), text)

# The program in a folder with spaces and names outside the ANSI code page reads
# the settings file beside it.
folder = os.path.join(work, "Programas S\u00e3o \u03a9")
os.makedirs(folder)
shutil.copy(exe, folder)
with open(os.path.join(folder, "servidor-vendas.conf"), "w") as f:
    f.write("log_level = loud\n")
del os.environ["VENDAS_CONFIG"]
status, text = wine(os.path.join(folder, os.path.basename(exe)), "--headless")
check(status == 2 and LOUD in text, "a program folder outside the ANSI code page: its settings file is read", text)

if failures:
    print("\n\n".join(failures))
    sys.exit(1)
