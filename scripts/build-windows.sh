#!/usr/bin/env bash
# Cross-builds the Windows x64 program (build-windows/servidor-vendas.exe) and the
# test programs that need no database, with MinGW-w64 (cmake/mingw-w64-x86_64.cmake).
# The window (Qt 6 for Windows is not in Debian) is not built here.
# Extra arguments go to the build step (e.g. --target servidor-vendas).
# VENDAS_WINDOWS_BUILD=<folder> builds there instead of build-windows.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${VENDAS_WINDOWS_BUILD:-build-windows}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DVENDAS_WINDOW=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" "$@"
