#!/bin/bash
# Measures the daemon runner's output capture against a baseline taken in the
# same run: a child writing 1 GiB of 180-byte lines to stdout, captured into
# the rotating output files, against `child | cat > file`. (The launcher's idle
# cost is measured on the built binary by bench/idle.sh.)
#
# usage: bench/capture.sh [build-dir]
# Environment: ROUNDS (capture rounds, default 5), BYTES (default 1 GiB),
#              TMPDIR (where the files go).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
rounds=${ROUNDS:-5}
bytes=${BYTES:-1073741824}

cmake -S "$src/bench" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target supervise_bench >/dev/null
bench=$(readlink -f "$build/supervise_bench")

work=$(mktemp -d "${TMPDIR:-/tmp}/supervise-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
mib_per_s() { echo "scale=1; $bytes / 1048576 / $1" | bc; }

# --- capture -----------------------------------------------------------------
mkdir -p "$work/capture/bin"
ln -s "$bench" "$work/capture/bin/tarnsuper"
best_launcher=999999 best_cat=999999
ratios=()
echo "capture of $bytes bytes, $rounds rounds (seconds):"
for ((i = 1; i <= rounds; i++)); do
  rm -rf "$work/capture/log" "$work/cat.out"
  t_launcher=$("$bench" capture "$work/capture" "$bytes" 2>/dev/null)
  start=$(now)
  "$bench" lines "$bytes" | cat >"$work/cat.out"
  t_cat=$(echo "$(now) - $start" | bc)
  ratio=$(echo "scale=3; $t_cat / $t_launcher" | bc)
  ratios+=("$ratio")
  printf '  round %d: launcher %.3f  cat %.3f  ratio %.2f\n' "$i" "$t_launcher" "$t_cat" "$ratio"
  best_launcher=$(echo "if ($t_launcher < $best_launcher) $t_launcher else $best_launcher" | bc)
  best_cat=$(echo "if ($t_cat < $best_cat) $t_cat else $best_cat" | bc)
done
rm -f "$work/cat.out"
median_ratio=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
echo "capture: launcher best $(mib_per_s "$best_launcher") MiB/s, cat best $(mib_per_s "$best_cat") MiB/s," \
  "median ratio launcher/cat $median_ratio (goal: >= 500 MiB/s and >= 0.4)"
