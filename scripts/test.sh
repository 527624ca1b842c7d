#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; then builds the
# tests again with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan and
# runs them there (VENDAS_SKIP_ASAN=1 leaves that second part out); then the Windows
# stage, scripts/test-windows.sh (VENDAS_SKIP_WINDOWS=1 leaves it out).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
(cd build && ctest --output-on-failure -j2 "$@")
if [ "${VENDAS_SKIP_ASAN:-0}" != 1 ]; then
  # -O1 with line tables only: the sanitizer build compiles in about half the time.
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g1" -DVENDAS_SANITIZE=ON >/dev/null
  cmake --build build-asan -j"$(nproc)"
  # Leak checking is off: the Firebird client keeps allocations for the life of the
  # process and LeakSanitizer's stop-the-world pass can fail while the embedded
  # engine's threads run (tests/lsan-suppressions.txt serves a manual leak run).
  # The package check compares the binary's libraries with the package's
  # dependencies, which a sanitizer runtime always breaks. The 30-second soak runs
  # once, in the first pass; bench/soak runs it long under any build on demand.
  (cd build-asan && ASAN_OPTIONS="detect_leaks=0" UBSAN_OPTIONS="print_stacktrace=1" \
    ctest --output-on-failure -j2 -E '^(Package\.ControlFieldsAndDependencies|ReliabilitySoak\..*)$' "$@")
fi
if [ "${VENDAS_SKIP_WINDOWS:-0}" != 1 ]; then
  ./scripts/test-windows.sh
fi
