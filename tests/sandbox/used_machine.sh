#!/usr/bin/env bash
# Runs test binaries as on a machine where runtarn has run before, outside any
# sandbox: in a mount namespace of their own whose /var, /usr, /opt and /mnt
# hold runtarn's log, state, secrets, override, daemon and package leftovers in
# every platform's layout. Every sandbox must hide them, so the tests pass as
# on a fresh machine; and nothing a test does may reach them. The machine's
# own files stay untouched: what is planted lives in overlays on a private
# tmpfs (over /dev/shm) that ends with the namespace.
#
# Usage: used_machine.sh <test binary>...
# Exits 77 (skipped, with the reason) where this cannot be set up.
set -euo pipefail

if [[ ${1-} != --inside ]]; then
  if [[ $(id -u) != 0 ]]; then
    echo "skipped: planting files under /var, /usr, /opt and /mnt needs root"
    exit 77
  fi
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "skipped: no mount namespaces here"
    exit 77
  fi
  exec unshare --mount --propagation private -- bash "$0" --inside "$@"
fi
shift

# The layers' tmpfs goes where no checkout or build lives: /tmp may hold the
# build that is being tested, and hiding it would hide the binaries.
layers=/dev/shm
mount -t tmpfs used-machine "$layers"
for dir in var usr opt mnt; do
  [[ -d /$dir ]] || continue
  mkdir -p "$layers/$dir/upper" "$layers/$dir/work"
  mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$layers/$dir/upper,workdir=$layers/$dir/work" "/$dir"
done

# What earlier runs leave, each chosen to change what a test sees if it shows
# through: old log records, a stage, a failure count and a bad exit status, a
# daemon that fails, an override that silences debug records, secrets, and a
# package directory.
plant() {
  local prefix=$1 log=$2
  mkdir -p "$log" "$prefix/var/lib/tarn/run" "$prefix/usr/libexec/tarn" "$prefix/usr/share/tarn" \
    "$prefix/tmp/tarn-planted"
  for i in $(seq 1 30); do
    echo "time=2026-01-01T00:00:${i}.000Z level=INFO msg=\"planted record $i\""
  done > "$log/runtarn.log"
  echo "planted output" > "$log/tarnsuper.stdout"
  echo '{"stage":"experimental"}' > "$prefix/var/lib/tarn/runtarn.json"
  echo 6 > "$prefix/var/lib/tarn/failures"
  echo 1 > "$prefix/var/lib/tarn/exit-status"
  printf '#!/bin/sh\nexit 3\n' > "$prefix/usr/libexec/tarn/tarnsuper"
  printf '#!/bin/sh\nexit 3\n' > "$prefix/usr/libexec/tarn/tarn"
  chmod 0755 "$prefix/usr/libexec/tarn/tarnsuper" "$prefix/usr/libexec/tarn/tarn"
  printf 'Logging:\n    Level: error\nInstaller:\n    StopTimeout: 1s\n' > "$prefix/usr/share/tarn/runtarn.yaml"
  printf 'APIServer:\n    Token: planted\n' > "$prefix/usr/share/tarn/secrets.yaml"
  echo planted > "$prefix/tmp/tarn-planted/package"
}
plant "" /var/log/tarn
plant /opt/orvane/tarn /var/log/tarn
plant /mnt/persistent/orvane /mnt/persistent/orvane/var/log/tarn

planted() { find /var/log/tarn /var/lib/tarn /usr/libexec/tarn /usr/share/tarn /opt/orvane /mnt/persistent \
  -type f -exec sha256sum {} + | sort; }
before=$(planted)

failed=()
for binary in "$@"; do
  echo "=== $(basename "$binary")"
  if ! "$binary" --gtest_brief=1; then failed+=("$(basename "$binary")"); fi
done

if [[ "$(planted)" != "$before" ]]; then
  echo "a test changed the planted files:"
  diff <(echo "$before") <(planted) || true
  failed+=("planted files")
fi
if ((${#failed[@]})); then
  echo "failed on a used machine: ${failed[*]}"
  exit 1
fi
echo "all passed on a used machine"
