#!/usr/bin/env python3
"""Checks that the wire codecs' test program holds the whole wire library and
nothing of the database module.

usage: check-wire-links.py TEST_PROGRAM WIRE_ARCHIVE DATABASE_ARCHIVE

Fails (exit 1, naming what it found) when the program
  - loads the Firebird client library (ldd),
  - defines any symbol that the database archive defines (nm), or
  - lacks a symbol that the wire archive defines: the wire library must be linked
    whole, so that a codec no test calls still has its references resolved.
"""
import subprocess
import sys

# nm's classes of a strong definition: code, data, read-only data, bss.
STRONG = set("TDRB")


def strong_symbols(path):
    out = subprocess.run(["nm", "--defined-only", "--format=posix", path],
                         check=True, capture_output=True, text=True).stdout
    symbols = set()
    for line in out.splitlines():
        parts = line.split()
        # Archive member headers ("lib.a[member.o]:") have no class letter.
        if len(parts) >= 2 and parts[1] in STRONG:
            symbols.add(parts[0])
    return symbols


def demangle(names):
    if not names:
        return []
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True, text=True).stdout
    return out.splitlines()


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    program, wire_archive, database_archive = argv[1:]
    faults = []

    libraries = subprocess.run(["ldd", program], check=True, capture_output=True, text=True).stdout
    for line in libraries.splitlines():
        if "fbclient" in line:
            faults.append("loads the Firebird client: " + line.strip())

    in_program = strong_symbols(program)
    from_database = sorted(strong_symbols(database_archive) & in_program)
    for name in demangle(from_database[:10]):
        faults.append("holds a database module symbol: " + name)
    missing = sorted(strong_symbols(wire_archive) - in_program)
    for name in demangle(missing[:10]):
        faults.append("lacks a wire library symbol (not linked whole): " + name)

    if faults:
        print("%s:" % program)
        for fault in faults:
            print("  " + fault)
        return 1
    print("%s: the whole wire library, nothing of the database module" % program)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
