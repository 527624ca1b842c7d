#!/usr/bin/env bash
# The request-rate line of bench/run.sh alone, faster: EchoString against nginx
# serving the same body, 64 clients, a new connection per request, rounds
# alternating server / nginx; also each process's CPU per request (user + system
# clock ticks from /proc, over the requests it answered in the round).
#
#   bench/echo.sh                     # builds (Release, build-bench), small demo database
#   BENCH_NO_BUILD=1 bench/echo.sh    # uses the build that is there
#
# Environment: BENCH_BUILD, BENCH_ROUNDS (5), BENCH_SECONDS (5), BENCH_KEEP=1,
# ECHO_PERF=<file>: records the server with `perf record -g` during the first
# server round into <file>.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD:-$repo/build-bench}"
rounds="${BENCH_ROUNDS:-5}"
seconds="${BENCH_SECONDS:-5}"

# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"

if [ "${BENCH_NO_BUILD:-0}" != 1 ]; then
  log "building (Release) in $build"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVENDAS_BUILD_TESTS=OFF \
    -DVENDAS_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target servidor-vendas bench_client >/dev/null
fi
client="$build/bench/bench_client"
server_exe="$build/servidor-vendas"

scratch_dir vendas-echo
root="$scratch/root"
mkdir -p "$root/work"
"$repo/db/create-demo-db.sh" "$root" >/dev/null

# ticks PID...: user + system clock ticks of the processes together
ticks() {
  local pid sum=0
  for pid in "$@"; do
    sum=$((sum + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  echo "$sum"
}
hz="$(getconf CLK_TCK)"
per_request_us() {  # ticks requests
  awk -v t="$1" -v n="$2" -v hz="$hz" 'BEGIN { if (n == 0) print "nan"; else printf "%.1f", t * 1e6 / hz / n }'
}

start_server
start_nginx
nginx_workers=()
for ((i = 0; i < 50 && ${#nginx_workers[@]} == 0; i++)); do
  mapfile -t nginx_workers < <(pgrep -P "$nginx_pid" || true)
  [ "${#nginx_workers[@]}" -gt 0 ] || sleep 0.1
done

session="$("$client" session --port "$server_port")"
load_start="$(cut -d' ' -f1-3 /proc/loadavg)"
rates=() nginx_rates=() ratios=() cpu=() nginx_cpu=()
for ((r = 0; r < rounds; r++)); do
  perf_pid=""
  if [ -n "${ECHO_PERF:-}" ] && [ "$r" = 0 ]; then
    perf record -g -o "$ECHO_PERF" -p "$server_pid" -- sleep "$seconds" 2>/dev/null &
    perf_pid=$!
  fi
  t0="$(ticks "$server_pid")"
  "$client" rate --port "$server_port" --concurrency 64 --seconds "$seconds" --expect '{"result":["abc"]}' \
    --target "/datasnap/rest/TServerMethods1/EchoString/abc?SESSIONID=$session" >"$scratch/echo.txt" 2>/dev/null
  t1="$(ticks "$server_pid")"
  [ -n "$perf_pid" ] && wait "$perf_pid" || true
  n0="$(ticks "${nginx_workers[@]}")"
  "$client" rate --port "$nginx_port" --concurrency 64 --seconds "$seconds" --expect '{"result":["abc"]}' \
    --target "/echo?SESSIONID=$session" >"$scratch/nginx.txt" 2>/dev/null
  n1="$(ticks "${nginx_workers[@]}")"
  e="$(value requests_per_second "$scratch/echo.txt")"
  n="$(value requests_per_second "$scratch/nginx.txt")"
  rates+=("$e") nginx_rates+=("$n")
  ratios+=("$(awk -v a="$e" -v b="$n" 'BEGIN { printf "%.2f", b ? a / b : 0 }')")
  cpu+=("$(per_request_us $((t1 - t0)) "$(value ok "$scratch/echo.txt")")")
  nginx_cpu+=("$(per_request_us $((n1 - n0)) "$(value ok "$scratch/nginx.txt")")")
  log "round $((r + 1)): server $e/s (${cpu[-1]} us CPU/request, failed $(value failed "$scratch/echo.txt")), nginx $n/s (${nginx_cpu[-1]} us), ratio ${ratios[-1]}"
done

stats() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; print "min " a[1] " median " m " max " a[NR] }'; }
echo "EchoString/s: $(stats "${rates[@]}")"
echo "nginx/s:      $(stats "${nginx_rates[@]}")"
echo "ratio:        $(stats "${ratios[@]}")"
echo "server CPU us/request: $(stats "${cpu[@]}")"
echo "nginx CPU us/request:  $(stats "${nginx_cpu[@]}")"
echo "load average at the start: $load_start; at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
