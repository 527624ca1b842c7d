#!/usr/bin/env bash
# The attacks spread over several client addresses (scripts/attack-addresses.py),
# one after another against one large demo database, each with a fresh program
# and a probe on another address; prints each attack's figures.
#
#   bench/address-attacks.sh [ATTACK ...]     default: every attack
#
# Environment:
#   BENCH_PROGRAM   the program (default <repo>/build-bench/servidor-vendas, else
#                   <repo>/build/servidor-vendas)
#   BENCH_SECONDS   length of each attack (default 40)
#   BENCH_ATTACKERS attacker addresses (default 4: 127.0.0.2 and on)
#
# The empresa attack is the figure for a client's small call beside heavy
# downloads of another address: GetEmpresa back to back from 127.0.0.20 while
# 127.0.0.2 runs 16 GetImagens loops (p50, p99 and the slowest call).
# Nothing here passes or fails: figures only. Talks to 127.0.0.0/8 only.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="${BENCH_PROGRAM:-}"
if [ -z "$program" ]; then
  program="$repo/build-bench/servidor-vendas"
  [ -x "$program" ] || program="$repo/build/servidor-vendas"
fi
seconds="${BENCH_SECONDS:-40}"
attackers="${BENCH_ATTACKERS:-4}"
attacks=("$@")
[ ${#attacks[@]} -gt 0 ] || attacks=(announced trickle idle echo images empresa sessions)

scratch="$(mktemp -d "${TMPDIR:-/tmp}/vendas-attacks.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
for attack in "${attacks[@]}"; do
  python3 "$repo/scripts/attack-addresses.py" "$attack" --program "$program" --root "$scratch" \
    --seconds "$seconds" --attackers "$attackers"
done
echo "program: $program; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores, shared)"
