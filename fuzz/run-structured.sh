#!/usr/bin/env bash
# Runs the structure-aware fuzz targets (fuzz_upload, fuzz_image_roundtrip) on
# demand: each for SECONDS (default 1800) under AddressSanitizer and
# UndefinedBehaviorSanitizer with a memory limit, both at once at low priority,
# from their corpora in fuzz/corpus/<target>. New inputs go to a scratch folder;
# the end of each log (build-fuzz/<target>.log) has the executions and coverage.
# Afterwards, to keep a small corpus:
#   build-fuzz/fuzz/fuzz_<target> -merge=1 fuzz/corpus/<target> <scratch folder>
#
# Usage: fuzz/run-structured.sh [SECONDS]      (needs clang: apt-get install clang)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-1800}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVENDAS_FUZZ=ON -DVENDAS_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target fuzz_upload fuzz_image_roundtrip
pids=()
for target in upload image_roundtrip; do
  scratch="build-fuzz/new_$target"
  mkdir -p "$scratch"
  # -rss_limit_mb: a single input that takes more memory than this is a finding.
  nice -n 15 "build-fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=1024 -timeout=20 \
    -print_final_stats=1 "$scratch" "fuzz/corpus/$target" >"build-fuzz/$target.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for target in upload image_roundtrip; do
  echo "== fuzz_$target"
  grep -E '^#[0-9]+.*(DONE|pulse)|stat::number_of_executed_units|cov:|ERROR|SUMMARY' "build-fuzz/$target.log" | tail -4
done
exit "$status"
