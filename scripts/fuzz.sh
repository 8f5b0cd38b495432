#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer included) and runs each one for a bounded time.
#
#   scripts/fuzz.sh [seconds per target, default 60] [target name ...]
#
# Each target starts from its seed corpus in tests/fuzz/corpus/<name>; new inputs it finds
# are kept in build-fuzz/corpus/<name>, crashers in build-fuzz/crashes/<name>. Add a crasher
# to the seed corpus once it is fixed, so that every build replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for seeds in tests/fuzz/corpus/*/; do
    targets+=("$(basename "$seeds")")
  done
fi

failed=()
summary=()
for name in "${targets[@]}"; do
  bin="build-fuzz/tests/fuzz/${name}_fuzz"
  work="build-fuzz/corpus/$name"
  crashes="build-fuzz/crashes/$name"
  mkdir -p "$work" "$crashes"
  log="build-fuzz/fuzz-$name.log"
  echo "fuzz: $name for ${seconds}s"
  status=0
  "$bin" "$work" "tests/fuzz/corpus/$name" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$crashes/" >"$log" 2>&1 || status=$?
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}' | tail -1)
  cov=$(grep -oE '(DONE|#[0-9]+ +(pulse|NEW|REDUCE)) +cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 |
        grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
  corpus=$(find "$work" -type f | wc -l)
  line=$(printf '%-14s runs %-10s %-22s corpus %s' "$name" "${runs:-?}" "${cov:-cov: ?}" "$corpus")
  if [ "$status" -ne 0 ]; then
    line="$line  FAILED (status $status, see $log)"
    failed+=("$name")
    grep -E 'ERROR|property failed|runtime error|SUMMARY' "$log" | head -5 || true
  fi
  summary+=("$line")
done

echo
echo "fuzz summary (${seconds}s per target):"
printf '  %s\n' "${summary[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: crashes in ${failed[*]}" >&2
  exit 1
fi
