#!/usr/bin/env bash
# The project's test command. Installs what is missing, then builds and tests
# twice: "build" (RelWithDebInfo) and "build-asan" (AddressSanitizer and
# UndefinedBehaviorSanitizer), runs the "tsan" tests in "build-tsan"
# (ThreadSanitizer) and every fuzz target once over its seeds in "build-fuzz"
# (clang, scripts/fuzz.sh --regression). Warnings in the project's own code
# are errors in the first three. Ends non-zero when anything fails.
#
# RUNTARN_JOBS (default 2): parallel compile and test jobs.
# RUNTARN_TEST_EXCLUDE_LABEL (default "bench"): ctest labels (a regular
# expression) that are not run here.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD

jobs=${RUNTARN_JOBS:-2}
exclude=${RUNTARN_TEST_EXCLUDE_LABEL:-bench}

bash scripts/install-deps.sh

launcher=()
if command -v ccache >/dev/null 2>&1; then
  # Relative paths in the cache keys let a fresh clone elsewhere reuse them.
  export CCACHE_BASEDIR=$root
  export CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

build_and_test() {
  local dir=$1 skip=$2
  shift 2
  echo "=== ${dir}: configure"
  cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUNTARN_WERROR=ON "${launcher[@]}" "$@"
  echo "=== ${dir}: build"
  cmake --build "$root/$dir" -j "$jobs"
  echo "=== ${dir}: test"
  (cd "$root/$dir" && ctest --output-on-failure -j "$jobs" -LE "$skip")
}

# Threaded tests carry the ctest label "tsan" and run once more under
# ThreadSanitizer; only their targets are built there. List a target here when
# giving its tests that label.
tsan_targets=(orvane_cron_scheduler_test tarn_services_selfupdate_concurrency_test orvane_rotfile_stress_test)
tsan_pass() {
  echo "=== build-tsan: configure"
  cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUNTARN_WERROR=ON "${launcher[@]}" -DRUNTARN_TSAN=ON
  echo "=== build-tsan: build"
  cmake --build "$root/build-tsan" -j "$jobs" --target "${tsan_targets[@]}"
  echo "=== build-tsan: test"
  (cd "$root/build-tsan" && ctest --output-on-failure -j "$jobs" -L tsan)
}

start=$SECONDS
build_and_test build "$exclude"
# The demo, the .deb check and the container check build and ship release
# binaries of their own; running them again on sanitized code adds minutes and
# finds nothing new.
# Sanitized code at -O2 -g compiles about three times slower than at -O1 with
# line tables only, which still give symbolized reports with file and line.
build_and_test build-asan "$exclude|demo|packaging|systemd" -DRUNTARN_SANITIZE=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
tsan_pass
bash scripts/fuzz.sh --regression
echo "=== all tests passed in build, build-asan, build-tsan and build-fuzz ($((SECONDS - start)) s)"
