#!/bin/bash
# Measures what the built runtarn costs while it supervises a quiet daemon, and
# how long `runtarn --version` takes, against the floor the shared libraries
# set: a program linked with exactly runtarn's libraries (readelf NEEDED) and
# the same link options, that sleeps or prints a line. Both run in the
# end-to-end tests' sandbox (root, namespaces), in the same run.
#
# usage: bench/idle.sh [build-dir]
# Environment: IDLE_SECONDS (idle window, default 60), RUNS (start-up runs of
#              each program, default 400), RUNTARN (the binary to measure;
#              default the one built in build-dir).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
idle_seconds=${IDLE_SECONDS:-60}
runs=${RUNS:-400}

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$src/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$build" --target runtarn idle_bench >/dev/null
runtarn=$(readlink -f "${RUNTARN:-$build/runtarn/runtarn}")
bench=$(readlink -f "$build/idle_bench")

work=$(mktemp -d "${TMPDIR:-/tmp}/idle-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The floor: runtarn's direct dependencies, in its order, linked whether used
# or not, with its immediate binding and PIE.
needed=$(readelf -d "$runtarn" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
link=(-pie -fPIE -Wl,-z,relro)
readelf -d "$runtarn" | grep -q 'BIND_NOW' && link+=(-Wl,-z,now)
link+=(-Wl,--no-as-needed)
for lib in $needed; do link+=("-l:$lib"); done
link+=(-Wl,--as-needed)  # nothing more of what the compiler driver adds
c++ -O2 -o "$work/floor" "$src/bench/idle_floor.cc" "${link[@]}"
floor_needed=$(readelf -d "$work/floor" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if [ "$needed" != "$floor_needed" ]; then
  echo "the floor does not link what runtarn links:" $floor_needed >&2
  exit 1
fi

# For every library in the process, which direct dependencies pull it in.
resolve() { ldd "$1" | awk '$2 == "=>" && $3 ~ /^\// {print $3}' | xargs -r readlink -f; }
declare -A owners
for lib in $needed; do
  path=$(ldd "$runtarn" | awk -v l="$lib" '$1 == l {print $3}')
  for dep in $(readlink -f "$path") $(resolve "$path"); do
    owners[$dep]+="${owners[$dep]:+ + }$lib"
  done
done
for dep in "${!owners[@]}"; do
  label=${owners[$dep]}
  count=$(awk -F' [+] ' '{print NF}' <<<"$label")
  [ "$count" -gt 3 ] && label="$count of the $(wc -w <<<"$needed")"
  printf '%s\t%s\n' "$dep" "$label"
done >"$work/owners"
printf '%s\t%s\n' "$(readlink -f /lib64/ld-linux-x86-64.so.2)" "the dynamic loader" >>"$work/owners"

echo "runtarn: $runtarn ($(wc -w <<<"$needed") direct, $(ldd "$runtarn" | grep -c '=>') shared libraries in all)"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo
"$bench" idle "$runtarn" "$work/floor" "$work/owners" "$idle_seconds"
echo
"$bench" startup "$runtarn" "$work/floor" "$runs"
echo
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
