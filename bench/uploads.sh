#!/usr/bin/env bash
# The order intake against its floor, and how long an item upload holds its stock
# rows; embedded engine, then over TCP to a private Firebird server (needs root).
#
#   bench/uploads.sh
#
# Uploads: `bench_client upload` (16 clients, each PutPedido of one header then
# PutItens of 20 items through HTTP) against `bench_upload_floor` (the same
# statements and blocks through the bare Firebird API, nothing around them), in
# turns, BENCH_ROUNDS rounds (the floor at its best number of attachments); the ratio is the server's time per order against the
# floor's (target <= 1.2). Hold: `bench_upload_hold` runs item uploads of the
# sizes in BENCH_HOLD_ITEMS through the server's own intake while the ERP's
# single-row update of a stock row waits behind each.
#
# Environment:
#   BENCH_BUILD       build folder (default <repo>/build-bench; configured as Release
#                     when it holds no build yet, else its own configuration is kept)
#   BENCH_ROUNDS      rounds of the upload comparison (default 3)
#   BENCH_ORDERS      orders per client per round (default 10)
#   BENCH_FLOOR_ATTACHMENTS  the floor runs with each of these numbers of attachments
#                     and counts its best (default "3 8 16")
#   BENCH_HOLD_ITEMS  item counts of the hold measurement (default 20,1000,2500,5000)
#   BENCH_NO_TCP=1    embedded only
#   BENCH_NO_BUILD=1  use the programs already built in BENCH_BUILD
#   BENCH_KEEP=1      keep the scratch folder
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(realpath -m "${BENCH_BUILD:-$repo/build-bench}")"
rounds="${BENCH_ROUNDS:-3}"
orders="${BENCH_ORDERS:-10}"
hold_items="${BENCH_HOLD_ITEMS:-20,1000,2500,5000}"
floor_attachments="${BENCH_FLOOR_ATTACHMENTS:-3 8 16}"
floor_at=""

# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"

if [ ! -f "$build/CMakeCache.txt" ]; then
  log "configuring (Release) in $build"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVENDAS_BUILD_TESTS=OFF \
    -DVENDAS_BUILD_BENCH=ON >/dev/null
fi
if [ "${BENCH_NO_BUILD:-0}" != 1 ]; then
  log "building in $build"
  cmake --build "$build" --target servidor-vendas bench_client bench_upload_floor bench_upload_hold >/dev/null
fi
client="$build/bench/bench_client"
upload_floor="$build/bench/bench_upload_floor"
upload_hold="$build/bench/bench_upload_hold"
server_exe="$build/servidor-vendas"

scratch_dir vendas-uploads

median() { sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) { print "nan"; exit } if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "nan"; else printf "%.2f", a / b }'; }
med() { printf '%s\n' "$@" | median; }

root="$scratch/root"
mkdir -p "$root/work"
log "creating the large demo database in $root"
"$repo/db/create-demo-db.sh" "$root" --large >/dev/null
db="$root/DADOS/VENTORAX.FDB"
floor_db="$scratch/floor.fdb"  # the embedded engine opens a file in one process only
cp "$db" "$floor_db"
products="$(seq -s, 1001 1 1400)"

server_pid="" server_port=""

# One round: the server, then the floor, on the same products.
upload_round() {  # upload_round <floor database> <server array> <floor array> <ratio array>
  local -n srv=$2 flr=$3 rat=$4
  "$client" upload --port "$server_port" --clients 16 --orders "$orders" --items 20 --products "$products" \
    >"$scratch/up.txt" 2>>"$scratch/errors.txt" || true
  # The floor's best over numbers of attachments (its commits overlap more with more).
  local a best=0 best_a=0 v
  for a in $floor_attachments; do
    "$upload_floor" "$1" --clients 16 --orders "$orders" --items 20 --products "$products" --attachments "$a" \
      >"$scratch/upfloor.txt" 2>>"$scratch/errors.txt" || true
    v="$(value orders_per_second "$scratch/upfloor.txt")"
    if awk -v v="${v:-0}" -v b="$best" 'BEGIN { exit !(v > b) }'; then best="$v" best_a="$a"; fi
  done
  srv+=("$(value orders_per_second "$scratch/up.txt")")
  flr+=("$best")
  floor_at+="$best_a "
  rat+=("$(ratio "${flr[-1]}" "${srv[-1]}")")
}

log "uploads, embedded: 16 clients x $orders orders of 20 items, beside the floor"
start_server
up_e=() fl_e=() ra_e=()
for ((r = 0; r < rounds; r++)); do upload_round "$floor_db" up_e fl_e ra_e; done
stop_server
log "hold, embedded: $hold_items items"
"$upload_hold" "$db" --items "$hold_items" >"$scratch/hold-embedded.txt" 2>>"$scratch/errors.txt" || true

up_t=() fl_t=() ra_t=()
if [ "${BENCH_NO_TCP:-0}" != 1 ] && [ "$(id -u)" = 0 ] && id firebird >/dev/null 2>&1; then
  log "the same over TCP: a private Firebird server"
  start_firebird "$db"
  printf '[VORLA]\nServer=127.0.0.1/%s\nDatabase=%s\n' "$fb_port" "$db" >"$root/Conexão.ini"
  export VENDAS_DB_PASSWORD="$fb_password"
  start_server
  for ((r = 0; r < rounds; r++)); do upload_round "127.0.0.1/$fb_port:$db" up_t fl_t ra_t; done
  stop_server
  "$upload_hold" "127.0.0.1/$fb_port:$db" --items "$hold_items" >"$scratch/hold-tcp.txt" 2>>"$scratch/errors.txt" || true
fi
if [ -s "$scratch/errors.txt" ]; then
  log "errors:"
  head -5 "$scratch/errors.txt" >&2
fi

printf '%-44s %12s %12s %7s  %s\n' "Uploads, 16 clients x 20 items" "server" "floor" "ratio" "rounds (ratio)"
printf '%-44s %10s/s %10s/s %7s  %s\n' "  embedded" "$(med "${up_e[@]}")" "$(med "${fl_e[@]}")" "$(med "${ra_e[@]}")" "${ra_e[*]}"
[ "${#up_t[@]}" -gt 0 ] &&
  printf '%-44s %10s/s %10s/s %7s  %s\n' "  TCP loopback" "$(med "${up_t[@]}")" "$(med "${fl_t[@]}")" "$(med "${ra_t[@]}")" "${ra_t[*]}"
echo "target: server time per order <= 1.2 x the floor's; the floor's best came with attachments: $floor_at"
echo
printf '%-44s %12s %12s %12s\n' "Item upload holding its stock rows" "hold (s)" "ERP wait (s)" "ms per item"
for mode in embedded tcp; do
  f="$scratch/hold-$mode.txt"
  [ -s "$f" ] || continue
  awk -v m="$mode" '$1 == "hold_seconds" { h[$2] = $3; o[++n] = $2 } $1 == "erp_wait_seconds" { w[$2] = $3 }
    END { for (i = 1; i <= n; i++) { k = o[i]; printf "  %-42s %12.3f %12.3f %12.3f\n", m ", " k " items", h[k], w[k], 1000 * h[k] / k } }' "$f"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores, shared with other work)"
