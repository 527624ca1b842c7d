#!/usr/bin/env python3
"""Checks the include graph of the sources: no cycle, and no include upwards.

usage: check-includes.py [SRC_DIR]      (default: the src/ beside this script)
       check-includes.py --self-test    (shows on small trees that each fault is found)

The window toolkit's sources are the GUI_SOURCES that SRC_DIR/../CMakeLists.txt
lists (with the headers of the same names).

Reads every `#include "..."` of the C++ files under SRC_DIR (a name is looked up
beside the including file, then from SRC_DIR, as the compiler does with the
build's include path) and fails, naming each fault, when
  - an include names no file under SRC_DIR,
  - files include each other in a cycle, or two units do (a unit is a header
    and the source of the same name: A.cpp including B.h while B.h includes A.h
    is a cycle; a folder's *Internal.h belongs to the sources that share it),
  - folders include each other in a cycle, or
  - a file includes a file of a folder that is not below its own in LAYERS,
  - a header private to its folder (PRIVATE_HEADERS, and every *Internal.h) is
    included from another folder, or
  - an outside library's header is included outside the files CONFINED keeps it to.

A folder may include its own files and those of any folder of a lower layer;
folders of one layer do not include each other.
"""
import os
import re
import sys
import tempfile

# The layers, lowest first. "" is the top of src/: the program's main.cpp and
# the window module's entry point.
LAYERS = [
    ["text", "platform"],      # encodings and ASCII case rules; what differs between systems; include nothing of ours
    ["service/wire", "gui"],   # the wire codecs; the window toolkit's shared helpers
    ["data"],                  # the database module, settings, connection and switch files
    ["service"],               # the remote-call contract, sessions, the operations
    ["host"],                  # the listener, routing, start-up and shutdown, the operator window
    [""],                      # main.cpp, window_module.cpp
]
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}

# Headers only their own folder includes (besides every *Internal.h).
PRIVATE_HEADERS = ["data/FirebirdApi.h", "data/FirebirdHandles.h"]

# Outside libraries that each stay in one place: (what the include names starts
# with, what the library is, the files or folders ("name/") allowed to include it).
# WINDOW stands for the window toolkit's sources.
WINDOW = "(the window toolkit's sources)"
CONFINED = [
    (("firebird/", "ibase.h"), "the Firebird client", ["data/FirebirdApi.h", "data/FirebirdHandles.h"]),
    (("boost/beast",), "Beast", ["host/HttpExchange.cpp"]),
    (("boost/asio",), "Asio", ["host/"]),
    (("zlib.h", "libdeflate.h"), "the compressors", ["service/wire/Zlib.cpp"]),
    (("Q",), "Qt", [WINDOW]),  # <QString>, <QtWidgets/...>
]

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>', re.MULTILINE)


def folder_of(path):
    return os.path.dirname(path).replace(os.sep, "/")


def window_sources(cmakelists):
    """The files of the window toolkit named by GUI_SOURCES in a CMakeLists.txt
    (paths relative to src/), with the headers of the same names."""
    if not os.path.isfile(cmakelists):
        return set()
    with open(cmakelists, encoding="utf-8") as f:
        found = re.search(r"set\(GUI_SOURCES([^)]*)\)", f.read())
    files = set()
    for name in (found.group(1).split() if found else []):
        if name.startswith("src/"):
            files.add(name[len("src/"):])
            files.add(os.path.splitext(name[len("src/"):])[0] + ".h")
    return files


def read_graph(src, outside=None):
    """Returns ({file: [included file]}, [fault]) with paths relative to src;
    fills `outside` with {file: [name of each <...> include]}."""
    graph, faults = {}, []
    for top, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.relpath(os.path.join(top, name), src)
            with open(os.path.join(src, path), encoding="utf-8", errors="replace") as f:
                text = f.read()
            targets = []
            for included in INCLUDE.findall(text):
                beside = os.path.normpath(os.path.join(os.path.dirname(path), included))
                if os.path.isfile(os.path.join(src, beside)):
                    targets.append(beside)
                elif os.path.isfile(os.path.join(src, included)):
                    targets.append(os.path.normpath(included))
                else:
                    faults.append('%s: includes "%s", which is no file under src/' % (path, included))
            graph[path] = targets
            if outside is not None:
                outside[path] = SYSTEM_INCLUDE.findall(text)
    return graph, faults


def cycles(graph):
    """Returns the strongly connected parts of more than one node (or a node that
    reaches itself), each as a sorted list: Tarjan's algorithm, iterative."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph.get(root, []))))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, [])))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                part = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    part.append(member)
                    if member == node:
                        break
                if len(part) > 1 or node in graph.get(node, []):
                    found.append(sorted(part))
    return found


def unit_of(path):
    """A header and the source of the same name, as one node: "data/TDM" for
    data/TDM.h and data/TDM.cpp; None for a folder's *Internal.h, which the
    sources it serves share rather than own."""
    stem = os.path.splitext(path)[0]
    return None if stem.endswith("Internal") else stem


def allowed(path, places, window):
    for place in places:
        if place == WINDOW:
            if path in window:
                return True
        elif place.endswith("/") and path.startswith(place) or path == place:
            return True
    return False


def check(src, window=frozenset()):
    """Returns the faults of the tree under src, as lines of text; `window` holds
    the window toolkit's sources."""
    outside = {}
    graph, faults = read_graph(src, outside)
    for part in cycles(graph):
        faults.append("include cycle between files: " + ", ".join(part))

    units = {}
    for path, targets in graph.items():
        for target in targets:
            a, b = unit_of(path), unit_of(target)
            if a and b and a != b:
                units.setdefault(a, set()).add(b)
                units.setdefault(b, set())
    for part in cycles({k: sorted(v) for k, v in units.items()}):
        faults.append("include cycle between units (header and source): " + ", ".join(part))

    folders = {}
    for path, targets in graph.items():
        for target in targets:
            a, b = folder_of(path), folder_of(target)
            if a != b:
                folders.setdefault(a, set()).add(b)
                folders.setdefault(b, set())
    for part in cycles({k: sorted(v) for k, v in folders.items()}):
        faults.append("include cycle between folders: " + ", ".join(f or "(top)" for f in part))

    for path in sorted(graph):
        a = folder_of(path)
        if a not in RANK:
            faults.append("%s: its folder '%s' has no place in the layers of %s" % (path, a, __file__))
            continue
        for target in graph[path]:
            b = folder_of(target)
            if b != a and b in RANK and RANK[b] >= RANK[a]:
                faults.append("%s includes %s: '%s' is not below '%s'" % (path, target, b or "(top)", a or "(top)"))
            private = target in PRIVATE_HEADERS or target.endswith("Internal.h")
            if private and b != a:
                faults.append("%s includes %s, which is private to '%s'" % (path, target, b or "(top)"))

    for path in sorted(outside):
        for name in outside[path]:
            for prefixes, library, places in CONFINED:
                if name.startswith(prefixes) and not allowed(path, places, window):
                    faults.append("%s includes <%s>: %s stays in %s" % (path, name, library, ", ".join(places)))
    return faults


def self_test():
    """Builds small trees with one fault each and a clean one; returns 0 when each
    fault is reported and the clean tree passes."""
    trees = {
        "clean": {
            "text/Text.h": "",
            "service/wire/Zlib.h": '#include "text/Text.h"\n',
            "data/TDM.h": '#include "text/Text.h"\n',
            "service/Ops.cpp": '#include "data/TDM.h"\n#include "service/wire/Zlib.h"\n#include "Ops.h"\n',
            "service/Ops.h": "",
            "host/Main.cpp": '  #  include "service/Ops.h"\n#include <vector>\n',
        },
        "include cycle between files: data/A.h, data/B.h": {
            "data/A.h": '#include "data/B.h"\n',
            "data/B.h": '#include "A.h"\n',
        },
        # No file cycle: A.cpp -> B.h -> A.h.
        "include cycle between units (header and source): service/wire/A, service/wire/B": {
            "service/wire/A.h": "",
            "service/wire/A.cpp": '#include "service/wire/A.h"\n#include "service/wire/B.h"\n',
            "service/wire/B.h": '#include "service/wire/A.h"\n',
        },
        "data/TDM.cpp includes host/Window.h: 'host' is not below 'data'": {
            "data/TDM.cpp": '#include "host/Window.h"\n',
            "host/Window.h": "",
        },
        "service/wire/Zlib.cpp includes gui/Look.h: 'gui' is not below 'service/wire'": {
            "service/wire/Zlib.cpp": '#include "gui/Look.h"\n',
            "gui/Look.h": "",
        },
        # No file cycle: data/A.h -> service/B.h, service/C.h -> data/D.h.
        "include cycle between folders: data, service": {
            "data/A.h": '#include "service/B.h"\n',
            "service/B.h": "",
            "service/C.h": '#include "data/D.h"\n',
            "data/D.h": "",
        },
        'includes "data/Gone.h", which is no file': {
            "service/Ops.cpp": '#include "data/Gone.h"\n',
        },
        "its folder 'extra' has no place in the layers": {
            "extra/New.cpp": "",
        },
        "host/Ops.cpp includes data/TDMInternal.h, which is private to 'data'": {
            "host/Ops.cpp": '#include "data/TDMInternal.h"\n',
            "data/TDMInternal.h": "",
        },
        "service/Ops.cpp includes <firebird/Interface.h>: the Firebird client stays in data/FirebirdApi.h": {
            "service/Ops.cpp": "#include <firebird/Interface.h>\n",
        },
        "host/Connection.cpp includes <boost/beast/http.hpp>: Beast stays in host/HttpExchange.cpp": {
            "host/Connection.cpp": "#include <boost/beast/http.hpp>\n",
            "host/HttpExchange.cpp": "#include <boost/beast/http.hpp>\n#include <boost/asio/ip/tcp.hpp>\n",
        },
        "host/Ops.cpp includes <QString>: Qt stays in " + WINDOW: {
            "host/Ops.cpp": "#include <QString>\n",
            "host/TfrmServer.h": "#include <QMainWindow>\n",
            "gui/Look.cpp": "#include <QApplication>\n",
        },
    }
    failed = 0
    for expected, files in trees.items():
        with tempfile.TemporaryDirectory() as src:
            for path, text in files.items():
                os.makedirs(os.path.join(src, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(src, path), "w") as f:
                    f.write(text)
            faults = check(src, window={"host/TfrmServer.h", "gui/Look.cpp"})
        ok = not faults if expected == "clean" else any(expected in fault for fault in faults)
        # Only the fault the tree was made for, besides the ones it implies.
        ok = ok and all(expected in fault or "not below" in fault or "cycle between folders" in fault
                        or "cycle between units" in fault
                        for fault in faults)
        print("%s: %s -> %s" % ("ok" if ok else "FAILED", expected, faults or "no fault"))
        failed += not ok
    print("%d passed, %d failed" % (len(trees) - failed, failed))
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) > 2:
        print(__doc__, file=sys.stderr)
        return 2
    src = argv[1] if len(argv) == 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    faults = check(src, window_sources(os.path.join(src, "..", "CMakeLists.txt")))
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("includes of %s: no cycle, none upwards, outside libraries and private headers in their places"
          " (layers, lowest first: %s)"
          % (os.path.normpath(src), " < ".join("/".join(f or "(top)" for f in layer) for layer in LAYERS)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
