#!/usr/bin/env bash
# Installs what is missing, builds, creates the demo ERP database if it is missing,
# and runs the server on port 8080 (window when a display exists, headless otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# Only the program is needed to run it; the tests are built by scripts/test.sh.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target servidor-vendas -j"$(nproc)"
export VENDAS_ROOT="${VENDAS_ROOT:-$PWD/demo-root}"
if [ ! -f "$VENDAS_ROOT/DADOS/VENTORAX.FDB" ]; then
  ./db/create-demo-db.sh "$VENDAS_ROOT"
fi
args=()
[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && args+=(--headless)
# The connection file "Conexão.ini" is looked up in the parent of the working
# folder: run from <root>/work so the demo keeps it inside its own root.
program="$PWD/build/servidor-vendas"
mkdir -p "$VENDAS_ROOT/work"
cd "$VENDAS_ROOT/work"
exec "$program" "${args[@]}" "$@"
