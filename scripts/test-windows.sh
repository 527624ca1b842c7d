#!/usr/bin/env bash
# The Windows stage: builds the Windows test programs that need no database (and
# the program) with MinGW-w64, runs them under Wine, then makes the zip and the MSI.
# Run by scripts/test.sh (VENDAS_SKIP_WINDOWS=1 leaves it out there).
# VENDAS_WINDOWS_BUILD=<folder> uses that build folder instead of build-windows.
set -euo pipefail
cd "$(dirname "$0")/.."
export VENDAS_WINDOWS_BUILD="${VENDAS_WINDOWS_BUILD:-build-windows}"
build="$VENDAS_WINDOWS_BUILD"
./scripts/install-deps.sh --windows

targets=(test_text test_wire test_platform test_files test_contract test_listener test_console_stop)
# The program needs a listener that builds on Winsock: the poll()-based one does not.
program=0
if ! grep -qs '<poll.h>' src/host/*.cpp src/host/*.h; then
  targets+=(servidor-vendas fake_fbclient null_master_fbclient stop_probe)
  program=1
fi
./scripts/build-windows.sh --target "${targets[@]}"

cat <<'NOTE'
Windows stage: under Wine run the text, wire, platform (stop requests, library
loading, the Firebird client's search order, paths, time), switch-file,
contract/sessions, listener and request-log tests; Ctrl+C in a console; the
program's --version, settings errors and missing-client checks; and the service
under Wine's service manager (sc create/start/stop/delete).
Left out, because this machine has no Windows Firebird client and no Qt for
Windows: every test that opens a database (TDM, array execution, the connection
file's tests, operations, uploads, images, end-to-end) and the window's tests.
Wine generates no Ctrl+Break and has no console window to close: those skip.
NOTE
exclude=()
if [ "$program" = 0 ]; then
  echo "NOT RUN: the Windows program and its checks (the listener still uses poll(), which Windows lacks)."
  exclude=(-E '^WindowsProgram\.')
fi

# A scratch Wine prefix of this build tree, with its server kept up for the stage
# (each test program then starts in a fraction of a second) and stopped after it.
export WINEPREFIX="$PWD/$build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineboot -i >/dev/null 2>&1 </dev/null
wineserver -p 300 </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
(cd "$build" && ctest --output-on-failure -j2 "${exclude[@]}" "$@")
if [ "$program" = 1 ]; then
  ./packaging/windows/make-packages.sh
fi
