#!/usr/bin/env bash
# Configures and builds into build/ (the executable is build/servidor-vendas).
set -euo pipefail
cd "$(dirname "$0")/.."
# Object files are shared between checkouts in other folders (ccache, when installed).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build build -j"$(nproc)"
