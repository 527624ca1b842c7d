#!/usr/bin/env bash
# Several instances of the server on one database, behind nginx, with one of them
# killed in the middle of the work and started again; then the database is
# checked. On demand (needs root: the private Firebird server runs as user
# firebird); exits non-zero on any violation.
#
#   bench/multi/run.sh
#
# What runs, all on 127.0.0.1 with free ports: a private Firebird server with the
# demo database; two instances of the program (headless, the database over TCP);
# nginx (2 workers) routing on the session; `bench_multi` with MULTI_REPS
# representatives syncing and uploading through nginx for MULTI_SECONDS. At
# MULTI_KILL_AT seconds instance A gets SIGKILL; MULTI_DOWN_FOR seconds later it
# is started again on its port. See bench/README.md ("Several instances").
#
# Environment:
#   BENCH_BUILD       build folder (default <repo>/build-bench; configured as Release when it
#                     holds no build yet, else its own configuration is kept)
#   MULTI_REPS        representatives (default 50)
#   MULTI_SECONDS     length of the work (default 45)
#   MULTI_KILL_AT     seconds into the work when instance A is killed (default 15)
#   MULTI_DOWN_FOR    seconds instance A stays down (default 8)
#   MULTI_ITEMS       items per order, drawn from 10 shared products (default 5)
#   MULTI_LARGE=1     the large demo database (default: the small one)
#   BENCH_KEEP=1      keep the scratch folder (its path is printed)
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(realpath -m "${BENCH_BUILD:-$repo/build-bench}")"
reps="${MULTI_REPS:-50}"
seconds="${MULTI_SECONDS:-45}"
kill_at="${MULTI_KILL_AT:-15}"
down_for="${MULTI_DOWN_FOR:-8}"
items="${MULTI_ITEMS:-5}"

# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"

if [ "$(id -u)" != 0 ] || ! id firebird >/dev/null 2>&1; then
  log "needs root and the user firebird (the private Firebird server runs as that user)"
  exit 2
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  log "configuring (Release) in $build"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVENDAS_BUILD_TESTS=OFF \
    -DVENDAS_BUILD_BENCH=ON >/dev/null
fi
log "building in $build"
cmake --build "$build" --target servidor-vendas bench_multi -j"$(nproc)" >/dev/null
server_exe="$build/servidor-vendas"

scratch_dir vendas-multi

root="$scratch/root"
mkdir -p "$root/work-a" "$root/work-b"
log "creating the demo database in $root"
if [ "${MULTI_LARGE:-0}" = 1 ]; then
  "$repo/db/create-demo-db.sh" "$root" --large >/dev/null
else
  "$repo/db/create-demo-db.sh" "$root" >/dev/null
fi
db="$root/DADOS/VENTORAX.FDB"

log "starting a private Firebird server"
start_firebird "$db"
printf '[VORLA]\nServer=127.0.0.1/%s\nDatabase=%s\n' "$fb_port" "$db" >"$root/Conexão.ini"
export VENDAS_DB_PASSWORD="$fb_password"

# The instances: same root (connection file, switch file), own port, own work
# folder, own session marker (a1 and a2, as the routing example names its two).
declare -A inst_port inst_pid inst_marker=([a]=a1 [b]=a2)
inst_port[a]="$(free_port)"
inst_port[b]="$(free_port)"
start_instance() {  # start_instance a|b
  local name="$1"
  # As the per-instance unit runs it: nginx is its only client address.
  (cd "$root/work-$name" && VENDAS_ROOT="$root" VENDAS_INSTANCE_ID="${inst_marker[$name]}" VENDAS_MAX_CONNECTIONS_PER_ADDRESS=512 \
    exec "$server_exe" --headless \
    --port "${inst_port[$name]}" 2>>"$scratch/instance-$name.log") &
  inst_pid[$name]=$!
  pids+=("${inst_pid[$name]}")
  wait_port "${inst_port[$name]}"
}
start_instance a
start_instance b

# nginx in front: a request naming a session goes to the instance whose marker
# the session carries; a request without one goes to any.
nginx_port="$(free_port)"
mkdir -p "$scratch/nginx/logs"
"$repo/bench/multi/nginx-conf.sh" "$scratch/nginx" "$nginx_port" "${inst_port[a]}" "${inst_port[b]}" \
  >"$scratch/nginx/nginx.conf"
nginx -p "$scratch/nginx" -c "$scratch/nginx/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_port "$nginx_port"

# Ten shared products with a stock row (the small demo database has 1-9; the
# large one 1001 on).
if [ "${MULTI_LARGE:-0}" = 1 ]; then products="$(seq -s, 1001 1010)"; else products="1,2,3,4,5,6,7,8,9,1001"; fi
if [ "${MULTI_LARGE:-0}" != 1 ]; then
  # The small database has no product 1001: give the tenth product a stock row.
  printf "INSERT INTO G_PROD (PROD_ID, PROD_ESTOQ, PROD_SLC, PROD_DISP) VALUES (1001, 500, 0, 500);\ncommit;\n" \
    >"$scratch/prod.sql"
  ISC_PASSWORD="$fb_password" isql-fb -q -user SYSDBA "127.0.0.1/$fb_port:$db" -i "$scratch/prod.sql" >/dev/null
fi

log "$reps representatives through nginx for ${seconds}s; instance A killed at ${kill_at}s for ${down_for}s"
events="$scratch/events"
: >"$events"
timeout --signal=KILL $((seconds + 180)) "$build/bench/bench_multi" --port "$nginx_port" \
  --db "127.0.0.1/$fb_port:$db" --reps "$reps" --seconds "$seconds" --items "$items" --products "$products" \
  --events "$events" --killed-upstream "127.0.0.1:${inst_port[a]}" >"$scratch/result.txt" 2>&1 &
client_pid=$!
pids+=("$client_pid")

sleep "$kill_at"
# The time is taken before the kill: answers that the kill spoils come after it.
killed_at="$(date +%s%3N)"
kill -KILL "${inst_pid[a]}"
echo "kill $killed_at" >>"$events"
wait "${inst_pid[a]}" 2>/dev/null || true
log "instance A (pid ${inst_pid[a]}) killed"
sleep "$down_for"
start_instance a
echo "up $(date +%s%3N)" >>"$events"
log "instance A started again (pid ${inst_pid[a]})"

status=0
wait "$client_pid" || status=$?
cat "$scratch/result.txt"
# The summary: violations, and beside them how the ERP's own writes fared (what
# decides that: bench/README.md, "Several instances").
awk '$1 == "violations" { v = $2 } $1 == "erp_writes" { w = $2 } $1 == "erp_write_failures" { f = $2 }
  $1 == "erp_writes_saved_again_after_a_conflict" { c = $2 } $1 == "erp_longest_write_ms" { l = $2 }
  END { printf "summary: %s violations; the ERP'"'"'s writes: %d, failed %d (%.1f%%); %d (%.1f%%) met a conflict and were saved again; the longest took %d ms\n",
        v, w, f, w ? 100 * f / w : 0, c, w ? 100 * c / w : 0, l }' "$scratch/result.txt"
echo "instance A: port ${inst_port[a]}; instance B: port ${inst_port[b]}; nginx: port $nginx_port"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (other processes share the $(nproc) cores)"
if grep -q "^VIOLATION\|bench_multi:" "$scratch/result.txt" || [ "$status" != 0 ]; then
  log "FAILED (exit status $status)"
  exit 1
fi
log "passed"
