#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in "build-fuzz" (clang, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs them.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#       A campaign: each target (all by default) fuzzes for the given seconds
#       (default 60), then a table shows executions, coverage and crashes.
#       New inputs go to build-fuzz/fuzz-campaign/corpus/<target>, never to the
#       committed seeds; crashes, leaks and hangs to .../artifacts/<target>.
#   scripts/fuzz.sh --regression
#       Runs every target once over its committed seeds (ctest label "fuzz");
#       the test command does this.
#
# RUNTARN_FUZZ_PARALLEL (default 1): targets fuzzing at the same time.
# RUNTARN_JOBS (default 2): parallel compile jobs.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
build=$root/build-fuzz
jobs=${RUNTARN_JOBS:-2}
parallel=${RUNTARN_FUZZ_PARALLEL:-1}

# Reports name files and lines; a finding stops the run.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
for s in llvm-symbolizer-16 /usr/lib/llvm-16/bin/llvm-symbolizer llvm-symbolizer; do
  if command -v "$s" >/dev/null 2>&1; then
    export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v "$s")}
    break
  fi
done

build_fuzzers() {
  bash scripts/install-deps.sh
  local launcher=()
  if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  echo "=== build-fuzz: configure"
  # -O1 with line tables only, as in the sanitizer pass: reports still name lines.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
    -DCMAKE_CXX_COMPILER=clang++-16 -DRUNTARN_FUZZ=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
  echo "=== build-fuzz: build"
  cmake --build "$build" -j "$jobs" --target runtarn_fuzzers
}

if [ "${1:-}" = "--regression" ]; then
  build_fuzzers
  echo "=== build-fuzz: every target over its seeds"
  (cd "$build" && ctest --output-on-failure -j "$jobs" -L fuzz)
  exit 0
fi

seconds=${1:-60}
shift || true
case $seconds in
  '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [seconds-per-target] [target...] | --regression" >&2; exit 2 ;;
esac
build_fuzzers

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for f in "$build"/fuzz/*_fuzzer; do targets+=("$(basename "$f")"); done
fi
work=$build/fuzz-campaign
mkdir -p "$work/logs"

# One campaign; its figures go to $work/logs/<target>.result.
run_one() {
  local t=$1 start rc=0
  local corpus=$work/corpus/$t artifacts=$work/artifacts/$t log=$work/logs/$t.log
  mkdir -p "$corpus"
  rm -rf "$artifacts" && mkdir -p "$artifacts"
  local dict=()
  [ -f "$root/fuzz/dict/$t.dict" ] && dict=(-dict="$root/fuzz/dict/$t.dict")
  start=$SECONDS
  # shellcheck disable=SC2046 # the .args and .seeds files hold separate words
  "$build/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "${dict[@]}" $(cat "$build/fuzz/$t.args") \
    "$corpus" "$root/fuzz/corpus/$t" $(cat "$build/fuzz/$t.seeds") >"$log" 2>&1 || rc=$?
  local execs cov ft corp found
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  # The last status line: "#N  <event> cov: C ft: F corp: U/S ...".
  read -r cov ft corp < <(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 |
    sed -E 's/.*cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+)\/.*/\1 \2 \3/') || true
  if [ -z "$execs" ]; then
    execs=$(grep -E '^#[0-9]+' "$log" | tail -1 | sed -E 's/^#([0-9]+).*/\1/')
  fi
  # A slow unit is no finding: a stalled machine makes them too.
  found=$(find "$artifacts" -type f ! -name 'slow-unit-*' | wc -l)
  echo "$t $((SECONDS - start)) ${execs:-0} ${cov:-?} ${ft:-?} ${corp:-?} $found $rc" >"$work/logs/$t.result"
}

echo "=== fuzzing ${#targets[@]} targets for ${seconds} s each, ${parallel} at a time (logs: $work/logs)"
running=0
for t in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/$t" ]; then echo "no such target: $t" >&2; exit 2; fi
  rm -f "$work/logs/$t.result"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
printf '\n%-18s %8s %12s %8s %8s %8s %8s\n' target seconds executions cov ft corpus crashes
for t in "${targets[@]}"; do
  read -r name secs execs cov ft corp found rc <"$work/logs/$t.result"
  printf '%-18s %8s %12s %8s %8s %8s %8s\n' "$name" "$secs" "$execs" "$cov" "$ft" "$corp" "$found"
  if [ "$found" -gt 0 ] || [ "$rc" -ne 0 ]; then failed=1; fi
done
if [ "$failed" -ne 0 ]; then
  echo
  echo "findings (reproduce with: build-fuzz/fuzz/<target> <file>):"
  find "$work/artifacts" -type f ! -name 'slow-unit-*' | sort
  exit 1
fi
