#!/usr/bin/env bash
# Measures the server against references taken in the same run and prints a table.
#
#   bench/run.sh            build (Release), create the large demo database in a
#                           scratch folder, measure, print the table
#
# Environment:
#   BENCH_BUILD     build folder (default <repo>/build-bench)
#   BENCH_ROUNDS    rounds of each measurement; the table shows medians (default 3)
#   BENCH_SECONDS   length of one request-rate round (default 5)
#   BENCH_ORDERS    orders per upload client per round (default 10)
#   BENCH_KEEP=1    keep the scratch folder (its path is printed)
#   BENCH_NO_TCP=1  skip the uploads over TCP (they need root: a private Firebird
#                   server runs as user firebird)
#   VENDAS_DB_POOL  passed to the server (database attachments; default: the setting)
#
# Nothing here passes or fails: figures only. See bench/README.md.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD:-$repo/build-bench}"
rounds="${BENCH_ROUNDS:-3}"
seconds="${BENCH_SECONDS:-5}"
orders="${BENCH_ORDERS:-10}"

# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"

# ---------------------------------------------------------------------------
# Build

load_start="$(cut -d' ' -f1-3 /proc/loadavg)"
log "building (Release) in $build"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVENDAS_BUILD_TESTS=OFF \
  -DVENDAS_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target servidor-vendas bench_client bench_floor bench_upload_floor -j"$(nproc)" >/dev/null
client="$build/bench/bench_client"
floor="$build/bench/bench_floor"
upload_floor="$build/bench/bench_upload_floor"
server_exe="$build/servidor-vendas"

# ---------------------------------------------------------------------------
# Scratch folder, processes we start, and their cleanup

scratch_dir vendas-bench

# range: "min-max" of the numbers on standard input
range() { sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { if (NR == 0) print "nan"; else print lo "-" hi }'; }

median() { sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) { print "nan"; exit } if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "nan"; else printf "%.2f", a / b }'; }

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

root="$scratch/root"
mkdir -p "$root/work"
log "creating the large demo database in $root"
"$repo/db/create-demo-db.sh" "$root" --large >/dev/null
db="$root/DADOS/VENTORAX.FDB"
# The customer switch off: GetClientes sends the whole customer table.
printf 'CLIVENDEDOR=NAO\r\n' >"$root/CVENDEXT.INI"

server_pid=""
server_port=""

# The catalogue floors read a copy of the database (the embedded engine opens a
# file in one process only), so that floor and server can be timed in turns.
floor_db="$scratch/floor.fdb"
cp "$db" "$floor_db"

# ---------------------------------------------------------------------------
# The server on the embedded engine

start_server
sleep 1
idle_start_kb="$(rss_kb "$server_pid")"

# What a waiting connection costs: 2,000 idle connections from 16 addresses of
# 127/8 (under the per-address cap), the resident size before and with them open.
log "idle connection cost: 2000 connections"
idle_conn_bytes="$(python3 - "$server_port" "$server_pid" <<'PY'
import socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
def rss():
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) * 1024
before, conns = rss(), []
for i in range(2000):
    s = socket.socket()
    s.bind((f"127.0.1.{1 + i % 16}", 0))
    s.connect(("127.0.0.1", port))
    conns.append(s)
time.sleep(2)
print((rss() - before) // len(conns))
PY
)"

# nginx with a minimal configuration serving the same body as EchoString
start_nginx

log "request rate: EchoString vs nginx, 64 clients, $rounds x ${seconds}s each"
session="$("$client" session --port "$server_port")"
echo_rates=() nginx_rates=() echo_ratios=() echo_refused=()
for ((r = 0; r < rounds; r++)); do
  "$client" rate --port "$server_port" --concurrency 64 --seconds "$seconds" --expect '{"result":["abc"]}' \
    --target "/datasnap/rest/TServerMethods1/EchoString/abc?SESSIONID=$session" >"$scratch/echo.txt" 2>/dev/null
  "$client" rate --port "$nginx_port" --concurrency 64 --seconds "$seconds" --expect '{"result":["abc"]}' \
    --target "/echo?SESSIONID=$session" >"$scratch/nginx.txt" 2>/dev/null
  e="$(value requests_per_second "$scratch/echo.txt")"
  n="$(value requests_per_second "$scratch/nginx.txt")"
  echo_rates+=("$e") nginx_rates+=("$n") echo_ratios+=("$(ratio "$e" "$n")")
  echo_refused+=("$(value failed "$scratch/echo.txt")")
done
kill "$nginx_pid" 2>/dev/null || true

log "catalogue downloads over HTTP, each beside its floor, in turns"
declare -A cat_s cat_bytes floor_s cat_ratios cat_cpu floor_cpu cpu_ratios
for ((r = 0; r < rounds; r++)); do
  for op in GetClientes GetProdutos GetImagens; do
    case $op in
      GetClientes) target="/datasnap/rest/TServerMethods1/GetClientes/1/x/null" ;;
      GetProdutos) target="/datasnap/rest/TServerMethods1/GetProdutos/x/null" ;;
      GetImagens) target="/datasnap/rest/TServerMethods1/GetImagens/x/null" ;;
    esac
    "$floor" "$floor_db" "$op" 3 >"$scratch/floor-$op.txt"
    "$client" time --port "$server_port" --pid "$server_pid" --target "$target" --reps 3 >"$scratch/time-$op.txt"
    f="$(value floor_seconds "$scratch/floor-$op.txt")"
    t="$(value median_seconds "$scratch/time-$op.txt")"
    floor_s[$op]+="$f " cat_s[$op]+="$t " cat_ratios[$op]+="$(ratio "$t" "$f") "
    fc="$(value floor_cpu_seconds "$scratch/floor-$op.txt")"
    tc="$(value median_cpu_seconds "$scratch/time-$op.txt")"
    floor_cpu[$op]+="$fc " cat_cpu[$op]+="$tc " cpu_ratios[$op]+="$(ratio "$tc" "$fc") "
    cat_bytes[$op]="$(value body_bytes "$scratch/time-$op.txt")"
  done
done

log "concurrency: GetProdutos 1 at a time vs 4 at a time"
conc_ratios=() one_rates=() four_rates=() spin_ratios=()
for ((r = 0; r < rounds; r++)); do
  "$client" parallel --port "$server_port" --clients 1 --reps 24 \
    --target "/datasnap/rest/TServerMethods1/GetProdutos/x/null" >"$scratch/par1.txt"
  "$client" parallel --port "$server_port" --clients 4 --reps 12 \
    --target "/datasnap/rest/TServerMethods1/GetProdutos/x/null" >"$scratch/par4.txt"
  one_rates+=("$(value calls_per_second "$scratch/par1.txt")")
  four_rates+=("$(value calls_per_second "$scratch/par4.txt")")
  conc_ratios+=("$(ratio "${four_rates[-1]}" "${one_rates[-1]}")")
  # What the machine gives 4 threads of pure computation against 1 at this moment.
  "$client" spin --threads 1 --work 2 >"$scratch/spin1.txt"
  "$client" spin --threads 4 --work 1 >"$scratch/spin4.txt"
  spin_ratios+=("$(ratio "$(value units_per_second "$scratch/spin4.txt")" "$(value units_per_second "$scratch/spin1.txt")")")
done

log "morning sync: server CPU per representative (every download the app makes)"
# Representative 4 of the large demo database; with the customer switch off
# (every customer, as configured above) and on (his own customers only).
sync_all=() sync_own=() sync_bytes_all="" sync_bytes_own=""
for ((r = 0; r < rounds; r++)); do
  printf 'CLIVENDEDOR=NAO\r\n' >"$root/CVENDEXT.INI"
  "$client" sync --port "$server_port" --pid "$server_pid" --rep 4 --reps 3 >"$scratch/sync.txt"
  sync_all+=("$(value cpu_seconds_per_sync "$scratch/sync.txt")")
  sync_bytes_all="$(value bytes_per_sync "$scratch/sync.txt")"
  printf 'CLIVENDEDOR=SIM\r\n' >"$root/CVENDEXT.INI"
  "$client" sync --port "$server_port" --pid "$server_pid" --rep 4 --reps 3 >"$scratch/sync.txt"
  sync_own+=("$(value cpu_seconds_per_sync "$scratch/sync.txt")")
  sync_bytes_own="$(value bytes_per_sync "$scratch/sync.txt")"
done
printf 'CLIVENDEDOR=NAO\r\n' >"$root/CVENDEXT.INI"

log "memory during GetImagens"
peaks=() befores=()
for ((r = 0; r < rounds; r++)); do
  "$client" peak --port "$server_port" --pid "$server_pid" \
    --target "/datasnap/rest/TServerMethods1/GetImagens/x/null" >"$scratch/peak.txt"
  peaks+=("$(value peak_kb "$scratch/peak.txt")")
  befores+=("$(value rss_before_kb "$scratch/peak.txt")")
done
reply_bytes="$(value body_bytes "$scratch/peak.txt")"

# A product list for the uploads: products that have a stock row.
products="$(seq -s, 1001 1 1400)"

# Each upload round beside its floor: the same rows through the bare Firebird API
# (embedded: on the copy of the database, which the server does not open).
upload_round() {  # upload_round <floor database> <server array> <floor array> <ratio array>
  local -n srv=$2 flr=$3 rat=$4
  "$client" upload --port "$server_port" --clients 16 --orders "$orders" --items 20 --products "$products" \
    >"$scratch/up.txt" 2>>"$scratch/upload-errors.txt" || true
  "$upload_floor" "$1" --clients 16 --orders "$orders" --items 20 --products "$products" \
    >"$scratch/upfloor.txt" 2>>"$scratch/upload-errors.txt" || true
  srv+=("$(value orders_per_second "$scratch/up.txt")")
  flr+=("$(value orders_per_second "$scratch/upfloor.txt")")
  rat+=("$(ratio "${flr[-1]}" "${srv[-1]}")")  # time per order, server against floor
}

log "uploads, embedded: 16 clients x $orders orders of 20 items, beside the floor"
up_embedded=() upfloor_embedded=() upratio_embedded=()
for ((r = 0; r < rounds; r++)); do
  upload_round "$floor_db" up_embedded upfloor_embedded upratio_embedded
done
# Idle after everything above: once the connection threads have ended (10 s), and
# once the database attachments have been closed too (db_idle_close_s, 60 s).
sleep 15
idle_after_kb="$(rss_kb "$server_pid")"
sleep 65
idle_closed_kb="$(rss_kb "$server_pid")"
stop_server

# ---------------------------------------------------------------------------
# The server over TCP to a private Firebird server on loopback

up_tcp=() upfloor_tcp=() upratio_tcp=() sync_tcp=() sync_tcp_db=()
if [ "${BENCH_NO_TCP:-0}" != 1 ] && [ "$(id -u)" = 0 ] && id firebird >/dev/null 2>&1; then
  log "uploads over TCP: starting a private Firebird server"
  start_firebird "$db"
  printf '[VORLA]\nServer=127.0.0.1/%s\nDatabase=%s\n' "$fb_port" "$db" >"$root/Conexão.ini"
  export VENDAS_DB_PASSWORD="$fb_password"
  start_server
  for ((r = 0; r < rounds; r++)); do
    upload_round "127.0.0.1/$fb_port:$db" up_tcp upfloor_tcp upratio_tcp
  done
  # The morning sync again, now with the database server's share of the work.
  fb_server_pid="$(pgrep -P "$fb_pid" -x firebird || true)"
  for ((r = 0; r < rounds; r++)); do
    "$client" sync --port "$server_port" --pid "$server_pid" --db-pid "${fb_server_pid:-0}" --rep 4 --reps 3 \
      >"$scratch/sync.txt"
    sync_tcp+=("$(value cpu_seconds_per_sync "$scratch/sync.txt")")
    sync_tcp_db+=("$(value db_cpu_seconds_per_sync "$scratch/sync.txt")")
  done
  stop_server
  stop_firebird
fi
if [ -s "$scratch/upload-errors.txt" ]; then
  log "upload errors:"
  head -5 "$scratch/upload-errors.txt" >&2
fi

# ---------------------------------------------------------------------------
# Table

med() { printf '%s\n' "$@" | median; }
rng() { printf '%s\n' "$@" | range; }
mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1048576 }'; }

echo_med="$(med "${echo_rates[@]}")"
compressor="$(value compressor "$scratch/floor-GetProdutos.txt")"
sync_all_med="$(med "${sync_all[@]}")"
sync_own_med="$(med "${sync_own[@]}")"
# Representatives one core serves in a 15-minute sync window.
per_core() { awk -v c="$1" 'BEGIN { if (c <= 0) print "nan"; else printf "%d reps/core", 900 / c }'; }
nginx_med="$(med "${nginx_rates[@]}")"
peak_med_kb="$(med "${peaks[@]}")"
peak_limit_kb="$(awk -v b="$reply_bytes" 'BEGIN { printf "%d", (3 * b) / 1024 + 30 * 1024 }')"

printf '\n%-46s %16s %18s %9s %s\n' "Figure" "Server" "Reference" "Ratio" "Target"
printf '%-46s %16s %18s %9s %s\n' "------" "------" "---------" "-----" "------"
printf '%-46s %14s/s %16s/s %9s %s\n' "EchoString, 64 clients, new connection each" "$echo_med" "$nginx_med" \
  "$(med "${echo_ratios[@]}")" ">= 1 x nginx (rounds $(rng "${echo_ratios[@]}"); 200 answers only; refused: $(med "${echo_refused[@]}")/round)"
for op in GetClientes GetProdutos GetImagens; do
  # shellcheck disable=SC2086
  printf '%-46s %15.3fs %17.3fs %9s %s\n' "$op ($(mb "${cat_bytes[$op]}") reply)" "$(med ${cat_s[$op]})" \
    "$(med ${floor_s[$op]})" "$(med ${cat_ratios[$op]})" "<= 1.15 x floor (fetch + $compressor; rounds $(rng ${cat_ratios[$op]}))"
  printf '%-46s %15.3fs %17.3fs %9s %s\n' "  the same, CPU time (server process / floor)" "$(med ${cat_cpu[$op]})" \
    "$(med ${floor_cpu[$op]})" "$(med ${cpu_ratios[$op]})" "(10 ms clock ticks)"
done
printf '%-46s %14.2f/s %16.2f/s %9s %s\n' "GetProdutos, 4 sessions at once vs 1" "$(med "${four_rates[@]}")" \
  "$(med "${one_rates[@]}")" \
  "$(med "${conc_ratios[@]}")" ">= 1.6 x (machine now: $(med "${spin_ratios[@]}") x for pure computation)"
printf '%-46s %16s %18s %9s %s\n' "Peak resident size during GetImagens" "$(mb $((peak_med_kb * 1024)))" \
  "$(mb "$reply_bytes") reply" "$(ratio "$peak_med_kb" "$((reply_bytes / 1024))")" \
  "<= 3 x reply + 30 MB = $(mb $((peak_limit_kb * 1024)))"
printf '%-46s %15sB %18s %9s %s\n' "Idle connection, resident size each (2,000 open)" "$idle_conn_bytes" "" "" \
  "a few KB: no thread while it waits"
printf '%-46s %16s %18s %9s %s\n' "Idle resident size, 1 s after start" "$(mb $((idle_start_kb * 1024)))" "" "" "<= 30 MB"
printf '%-46s %16s %18s %9s %s\n' "  15 s after the runs (attachments open)" "$(mb $((idle_after_kb * 1024)))" "" "" "<= 30 MB"
printf '%-46s %16s %18s %9s %s\n' "  80 s after the runs (attachments closed)" "$(mb $((idle_closed_kb * 1024)))" "" "" "<= 30 MB"
printf '%-46s %15ss %18s %9s %s\n' "Morning sync, server CPU ($(mb "$sync_bytes_all"))" "$sync_all_med" "" \
  "" "switch off: every customer; $(per_core "$sync_all_med") in 15 min"
printf '%-46s %15ss %18s %9s %s\n' "  the same, own customers ($(mb "$sync_bytes_own"))" "$sync_own_med" "" \
  "" "switch on; $(per_core "$sync_own_med") in 15 min"
if [ "${#sync_tcp[@]}" -gt 0 ]; then
  printf '%-46s %15ss %17ss %9s %s\n' "  the same over TCP: server / Firebird server" "$(med "${sync_tcp[@]}")" \
    "$(med "${sync_tcp_db[@]}")" "" "switch off; the database server's CPU per sync"
fi
printf '%-46s %14s/s %16s/s %9s %s\n' "Uploads, 16 clients, 20 items, embedded" "$(med "${up_embedded[@]}")" \
  "$(med "${upfloor_embedded[@]}")" "$(med "${upratio_embedded[@]}")" "<= 1.5 x floor (bare API, the same batched statements)"
if [ "${#up_tcp[@]}" -gt 0 ]; then
  printf '%-46s %14s/s %16s/s %9s %s\n' "Uploads, 16 clients, 20 items, TCP loopback" "$(med "${up_tcp[@]}")" \
    "$(med "${upfloor_tcp[@]}")" "$(med "${upratio_tcp[@]}")" "<= 1.5 x floor (bare API, the same batched statements)"
fi
echo
echo "rounds: $rounds; EchoString rates: ${echo_rates[*]}; nginx: ${nginx_rates[*]}; ratios: ${echo_ratios[*]}"
for op in GetClientes GetProdutos GetImagens; do
  echo "$op seconds: ${cat_s[$op]}; floors: ${floor_s[$op]}; ratios: ${cat_ratios[$op]}; CPU ratios: ${cpu_ratios[$op]}"
done
echo "GetProdutos 4-vs-1 ratios: ${conc_ratios[*]}; computation 4-vs-1: ${spin_ratios[*]}"
echo "GetImagens peaks (kB): ${peaks[*]}; resident just before (kB): ${befores[*]}"
echo "uploads/s embedded: ${up_embedded[*]}; floor: ${upfloor_embedded[*]}; ratios: ${upratio_embedded[*]}"
echo "uploads/s TCP: ${up_tcp[*]:-skipped}; floor: ${upfloor_tcp[*]:-skipped}; ratios: ${upratio_tcp[*]:-skipped}"
echo "morning sync CPU seconds, switch off: ${sync_all[*]}; switch on: ${sync_own[*]}"
echo "morning sync over TCP, server: ${sync_tcp[*]:-skipped}; Firebird server: ${sync_tcp_db[*]:-skipped}"
echo "load average at the start: $load_start; at the end: $(cut -d' ' -f1-3 /proc/loadavg) (other processes share the $(nproc) cores)"
