#!/bin/bash
# Measures the daemon runner against baselines taken in the same run:
#   capture: a child writing 1 GiB of 180-byte lines to stdout, captured into the
#            rotating output files, against `child | cat > file`;
#   idle:    wake-ups (context switches of every thread) and resident memory of
#            the supervision loop while a quiet daemon runs, against s6-supervise
#            supervising the same daemon (apt-get install s6), when installed.
#
# usage: bench/capture_idle.sh [build-dir]
# Environment: ROUNDS (capture rounds, default 5), BYTES (default 1 GiB),
#              IDLE_SECONDS (default 60), TMPDIR (where the files go).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
rounds=${ROUNDS:-5}
bytes=${BYTES:-1073741824}
idle_seconds=${IDLE_SECONDS:-60}

cmake -S "$src/bench" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target supervise_bench >/dev/null
bench=$(readlink -f "$build/supervise_bench")

work=$(mktemp -d "${TMPDIR:-/tmp}/supervise-bench-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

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

# --- idle --------------------------------------------------------------------
# Sums voluntary and involuntary context switches over every thread of a process.
switches() {
  local pid=$1 vol=0 invol=0 v n
  for status in /proc/"$pid"/task/*/status; do
    v=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$status" 2>/dev/null || echo 0)
    n=$(awk '/^nonvoluntary_ctxt_switches/ {print $2}' "$status" 2>/dev/null || echo 0)
    vol=$((vol + ${v:-0}))
    invol=$((invol + ${n:-0}))
  done
  echo "$vol $invol"
}
threads() { ls /proc/"$1"/task | wc -l; }
rss_kib() { awk '/^VmRSS/ {print $2}' /proc/"$1"/status; }

# Waits up to 10 s for process $1 to have a child.
await_child() {
  for _ in $(seq 100); do
    pgrep -P "$1" >/dev/null && return 0
    sleep 0.1
  done
  echo "no child of $1" >&2
  return 1
}

measure_idle() {
  local name=$1 pid=$2
  await_child "$pid"
  sleep 1  # let start-up settle
  read -r v0 n0 < <(switches "$pid")
  sleep "$idle_seconds"
  read -r v1 n1 < <(switches "$pid")
  printf '  %-16s threads %d  voluntary +%d  involuntary +%d  over %ds  RSS %d KiB\n' \
    "$name" "$(threads "$pid")" $((v1 - v0)) $((n1 - n0)) "$idle_seconds" "$(rss_kib "$pid")"
}

quiet=$work/quiet-daemon
printf '#!/bin/sh\nexec sleep 1000000\n' >"$quiet"
chmod 755 "$quiet"

echo "idle while a quiet daemon runs:"
mkdir -p "$work/idle/bin"
cp "$quiet" "$work/idle/bin/tarnsuper"
"$bench" idle "$work/idle" >/dev/null 2>&1 &
launcher=$!
pids+=("$launcher")
if command -v s6-supervise >/dev/null; then
  mkdir -p "$work/s6"
  cp "$quiet" "$work/s6/run"
  s6-supervise "$work/s6" &
  peer=$!
  pids+=("$peer")
fi
measure_idle "launcher" "$launcher" &
m1=$!
if [ -n "${peer:-}" ]; then
  measure_idle "s6-supervise" "$peer" &
  m2=$!
else
  echo "  s6-supervise not installed: no peer measured"
fi
wait "$m1"
[ -n "${m2:-}" ] && wait "$m2"
echo "(goal for the launcher: +0 voluntary context switches, RSS <= 12288 KiB)"

kill -TERM "$launcher"
wait "$launcher" || true
if [ -n "${peer:-}" ]; then
  s6-svc -xd "$work/s6" 2>/dev/null || kill -TERM "$peer"
  wait "$peer" 2>/dev/null || true
fi
pids=()
