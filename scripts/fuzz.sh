#!/usr/bin/env bash
# Runs every fuzz target of a clang fuzz build for SECONDS seconds, PARALLEL at a time (2
# unless told), each from a fresh scratch copy of its checked-in corpus fuzz/corpus/<target>:
# new inputs go to BUILD/campaign/<target>/corpus, crashers to BUILD/campaign/<target>/crash-*.
# Prints one line per target (seconds, executions, new inputs, crashers) and fails when any
# target crashed. The checked-in corpus is never written.
#   scripts/fuzz.sh BUILD SECONDS
set -uo pipefail
BUILD=${1:?usage: fuzz.sh BUILD SECONDS}
SECONDS_EACH=${2:?usage: fuzz.sh BUILD SECONDS}
PARALLEL=${PARALLEL:-2}
SRC=$(cd "$(dirname "$0")/.." && pwd)
OUT=$BUILD/campaign

if [ ! -d "$BUILD/fuzz" ]; then
  echo "no fuzz build in $BUILD (clang++ missing?): fuzz runs skipped"
  exit 0
fi
targets=()
for t in "$BUILD"/fuzz/*_fuzz; do [ -f "$t" ] && [ -x "$t" ] && targets+=("$(basename "$t")"); done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $BUILD/fuzz"; exit 1; }

rm -rf "$OUT"
mkdir -p "$OUT"
run_one() {
  local name=$1 dir=$OUT/$1
  mkdir -p "$dir/corpus"
  [ -d "$SRC/fuzz/corpus/$name" ] && cp -r "$SRC/fuzz/corpus/$name/." "$dir/corpus/"
  local seeds
  seeds=$(find "$dir/corpus" -type f | wc -l)
  echo "$seeds" >"$dir/seeds"
  ASAN_OPTIONS=abort_on_error=0:detect_leaks=1 \
    "$BUILD/fuzz/$name" -max_total_time="$SECONDS_EACH" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$dir/" "$dir/corpus" >"$dir/log" 2>&1
  echo $? >"$dir/rc"
}
export -f run_one
export OUT SRC BUILD SECONDS_EACH

echo "fuzzing ${#targets[@]} targets for ${SECONDS_EACH} s each, $PARALLEL at a time (work in $OUT)"
printf '%s\n' "${targets[@]}" | xargs -P "$PARALLEL" -I{} bash -c 'run_one {}'

failed=0
printf '%-24s %8s %12s %8s %8s %s\n' target seconds executions seeds corpus crashers
for name in "${targets[@]}"; do
  dir=$OUT/$name
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$dir/log" | tail -1)
  crashers=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  corpus=$(find "$dir/corpus" -type f | wc -l)
  printf '%-24s %8s %12s %8s %8s %s\n' "$name" "${secs:-?}" "${execs:-?}" "$(cat "$dir/seeds")" "$corpus" "$crashers"
  if [ "$crashers" -gt 0 ] || [ "$(cat "$dir/rc")" != 0 ]; then
    failed=1
    echo "  $name failed (exit $(cat "$dir/rc")); its log: $dir/log"
    grep -m1 -E 'ERROR: (AddressSanitizer|libFuzzer|LeakSanitizer)|runtime error' "$dir/log" | sed 's/^/  /'
    find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) |
      sed 's/^/  crasher: /'
  fi
done
exit $failed
