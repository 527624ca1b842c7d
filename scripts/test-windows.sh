#!/usr/bin/env bash
# The Windows stage: builds the Windows program and the test programs that need no
# database with MinGW-w64 and runs them under Wine, then makes the zip and the MSI.
# Run by scripts/test.sh (VENDAS_SKIP_WINDOWS=1 leaves it out there).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --windows
./scripts/build-windows.sh

cat <<'NOTE'
Windows stage: under Wine run the text, wire, platform (stop requests, library
loading, paths, time), switch-file and contract/sessions tests, and the program's
--version and missing-client checks. Left out, because this machine has no Windows
Firebird client and no Qt for Windows: every test that opens a database (TDM,
array execution, connection file tests that need the database module's demo
data, operations, uploads, images, end-to-end) and the window's tests.
NOTE

# A scratch Wine prefix of this build tree, with its server kept up for the stage
# (each test program then starts in a fraction of a second) and stopped after it.
export WINEPREFIX="$PWD/build-windows/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineboot -i >/dev/null 2>&1 </dev/null
wineserver -p 300 </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
(cd build-windows && ctest --output-on-failure -j2 "$@")
./packaging/windows/make-packages.sh
