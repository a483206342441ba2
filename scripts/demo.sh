#!/usr/bin/env bash
# Shows runtarn doing its job for real without touching this machine.
#
#   scripts/demo.sh [--time-limit SECONDS] [--no-deps] [--build-dir DIR]
#
# Run it as root. From another account: su -c scripts/demo.sh (root's
# password), or sudo scripts/demo.sh where sudo is set up.
#
# 1. Installs the build dependencies (scripts/install-deps.sh).
# 2. Builds runtarn into build-demo with a signing key made on the spot (never
#    the release key) and the download host "download.test".
# 3. Builds a demo package from demo/package: a gzip tar, encrypted with
#    AES-256-OFB and signed with that key, plus the package index current.json.
# 4. In private mount, network and process namespaces, where /etc, /usr, /var
#    and /opt are overlays kept in memory and /tmp is an empty tmpfs, serves the
#    package over HTTPS on 127.0.0.1:443 as download.test, and starts runtarn as
#    the service manager would. runtarn's log and the daemon's captured output
#    are shown as they are written.
# 5. Ctrl-C or the time limit sends SIGTERM to runtarn, which stops the daemon
#    and ends; then the server and the namespaces go away and the temporary
#    files are removed.
#
# --time-limit SECONDS  stop by itself after this long (default: run until Ctrl-C)
# --no-deps             do not run scripts/install-deps.sh
# --build-dir DIR       the demo build directory (default: build-demo); it must
#                       not be a build directory configured with another key
# RUNTARN_JOBS          parallel compile jobs (default 2)
set -euo pipefail

readonly demo_host=download.test
readonly demo_version=1.0.0
readonly package_name="tarn-demo-${demo_version}.tar.gz.enc"
# Where the sandbox keeps the demo's own files (inside the /opt overlay).
readonly sandbox_demo_dir=/opt/runtarn-demo

say() { printf '[demo] %s\n' "$*"; }
die() {
  printf '[demo] error: %s\n' "$*" >&2
  exit 1
}

usage() {
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"
}

# ---------------------------------------------------------------------------
# Inside the namespaces (PID 1 of a new process namespace).
# ---------------------------------------------------------------------------

inside_main() {
  local work=$1
  trap request_runtarn_stop TERM
  report_global_pid "$work/inner.pid"

  mount --make-rprivate /
  # The demo's processes only; everything left ends when this PID 1 does.
  mount -t proc proc /proc
  overlay_system_dirs "$work/layers"
  populate_sandbox "$work/sandbox"
  # A fresh /tmp also hides the host's copy of the demo's temporary files.
  mount -t tmpfs -o mode=1777,nosuid,nodev demo-tmp /tmp
  loopback_network

  start_server
  trust_only_demo_ca "$sandbox_demo_dir/ca.pem"
  local status=0
  run_runtarn || status=$?
  say "stopping the HTTPS server"
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  return "$status"
}

# The outer script signals this process; inside a new process namespace $$ is 1.
report_global_pid() {
  local key value rest
  while read -r key value rest; do
    if [ "$key" = "NSpid:" ]; then
      echo "$value" >"$1"
      return
    fi
  done </proc/self/status
  die "cannot find this process's pid"
}

overlay_system_dirs() {
  local layers=$1 d
  mount -t tmpfs -o mode=0700 demo-layers "$layers"
  for d in etc usr var opt; do
    mkdir -p "$layers/upper/$d" "$layers/work/$d"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$layers/upper/$d,workdir=$layers/work/$d" "/$d"
  done
}

# Installs what a host running runtarn has: the launcher, the secrets document
# supplied with the installation, and a name for the download host.
populate_sandbox() {
  local from=$1
  mkdir -p "$sandbox_demo_dir"
  cp -a "$from/." "$sandbox_demo_dir/"
  install -D -m 0755 "$sandbox_demo_dir/runtarn" /usr/sbin/runtarn
  install -d -m 0755 /usr/share/tarn
  install -m 0600 "$sandbox_demo_dir/secrets.yaml" /usr/share/tarn/secrets.yaml
  rm -f "$sandbox_demo_dir/secrets.yaml"
  printf '127.0.0.1\tlocalhost\n127.0.0.1\t%s\n::1\tlocalhost\n' "$demo_host" >/etc/hosts
}

# A default route over the loopback lets runtarn learn an outbound address;
# no packet can leave the namespace.
loopback_network() {
  ip link set lo up
  ip addr add 198.51.100.7/32 dev lo
  ip route add default dev lo src 198.51.100.7
}

# The project's test HTTPS server, serving the download host's files; its
# certificate is valid for download.test.
server_pid=
start_server() {
  local out=$sandbox_demo_dir/server.out i
  "$sandbox_demo_dir/https_file_server" "$sandbox_demo_dir/site" "$sandbox_demo_dir/ca.pem" 443 \
    >"$out" 2>&1 </dev/null &
  server_pid=$!
  # It prints its port once it listens.
  for ((i = 0; i < 100; i++)); do
    if [ -s "$out" ]; then
      say "HTTPS server for https://$demo_host/tarn/linux/amd64/ listening on 127.0.0.1:$(head -n1 "$out")"
      return
    fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$out" >&2
  die "the HTTPS server did not start"
}

# The demo's certificate authority becomes the only one the sandbox trusts.
trust_only_demo_ca() {
  rm -rf /etc/ssl/certs
  install -d -m 0755 /etc/ssl/certs
  install -m 0644 "$1" /etc/ssl/certs/ca-certificates.crt
  openssl rehash /etc/ssl/certs
}

stop_requested=0
request_runtarn_stop() { stop_requested=1; }

run_runtarn() {
  local logs=/var/log/tarn
  say "starting /usr/sbin/runtarn as root, as the service manager would"
  say "[runtarn.log] is /var/log/tarn/runtarn.log; [tarnsuper.stdout] and [tarnsuper.stderr] are the daemon's output that runtarn captures"
  say "watch for: package info download, starting installation, child started, the daemon's heartbeat;"
  say "then Ctrl-C (or the time limit) shows the clean stop"
  # A service manager's environment: no proxy or stage variables from this shell.
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 /usr/sbin/runtarn \
    >"$sandbox_demo_dir/runtarn.stdout" 2>"$sandbox_demo_dir/runtarn.stderr" </dev/null &
  local rt=$!
  follow "$rt" "$logs/runtarn.log" "$logs/tarnsuper.stdout" "$logs/tarnsuper.stderr" \
    "$sandbox_demo_dir/runtarn.stderr" "$sandbox_demo_dir/runtarn.stdout"
  local follower=$!

  local status sent=0
  while :; do
    if [ "$stop_requested" = 1 ] && [ "$sent" = 0 ]; then
      say "sending SIGTERM to runtarn (pid $rt)"
      kill -TERM "$rt" 2>/dev/null || true
      sent=1
    fi
    status=0
    wait "$rt" || status=$?
    # A trapped signal also ends the wait; only the launcher's end leaves the loop.
    kill -0 "$rt" 2>/dev/null || break
  done
  wait "$rt" && status=0 || status=$?
  # The follower prints what was still unread, then ends by itself.
  wait "$follower" 2>/dev/null || true
  say "runtarn exited with status $status"
  return "$status"
}

# Shows files as they grow, each line behind the name of its file, until
# process $1 ends. One tail keeps the files' lines roughly in the order written;
# its short poll catches files that do not exist yet as soon as they appear.
follow() {
  local pid=$1
  shift
  tail -n +1 -F -s 0.1 --pid="$pid" "$@" 2>/dev/null | label_lines &
}

label_lines() {
  local line label=? blank=0
  while IFS= read -r line || [ -n "$line" ]; do
    if [[ $line =~ ^==\>\ (.*)\ \<==$ ]]; then
      label=${BASH_REMATCH[1]}
      if [[ $label == "$sandbox_demo_dir"/* ]]; then
        label=${label##*/}
        label=${label/./ }
      else
        label=${label##*/}
      fi
      blank=0
      continue
    fi
    # tail puts an empty line before each file header: hold empty lines back.
    if [ -z "$line" ]; then
      blank=$((blank + 1))
      continue
    fi
    for (( ; blank > 0; blank--)); do printf '[%s]\n' "$label"; done
    printf '[%s] %s\n' "$label" "$line"
  done
}

# ---------------------------------------------------------------------------
# On the host.
# ---------------------------------------------------------------------------

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
self="$root/scripts/demo.sh"
demo_args=("$@")

time_limit=0
install_deps=1
build_dir="$root/build-demo"
inside_work=

while [ $# -gt 0 ]; do
  case $1 in
    --time-limit)
      [ $# -ge 2 ] || die "--time-limit needs a number of seconds"
      time_limit=$2
      shift 2
      ;;
    --time-limit=*)
      time_limit=${1#*=}
      shift
      ;;
    --no-deps)
      install_deps=0
      shift
      ;;
    --build-dir)
      [ $# -ge 2 ] || die "--build-dir needs a directory"
      build_dir=$2
      shift 2
      ;;
    --build-dir=*)
      build_dir=${1#*=}
      shift
      ;;
    --inside)
      inside_work=$2
      shift 2
      ;;
    -h | --help)
      usage
      exit 0
      ;;
    *)
      usage >&2
      exit 2
      ;;
  esac
done

# Stops before anything is built or installed, showing the commands that run
# this same demo as root. A minimal Debian has no sudo: su comes first.
require_root() {
  [ "$(id -u)" -ne 0 ] || return 0
  local plain quoted
  printf -v plain '%q ' "$self" "${demo_args[@]}"
  plain=${plain% }
  if [[ $plain == *"'"* ]]; then
    printf -v quoted '%q' "$plain"
  else
    quoted="'$plain'"
  fi
  {
    echo "[demo] error: the demo must run as root: it installs missing build packages"
    echo "[demo] with apt and makes mount, network and process namespaces."
    echo "[demo] Nothing was done. Run it as root:"
    echo "[demo]   from a root shell:         $plain"
    echo "[demo]   from this account:         su -c $quoted    (asks for root's password)"
    if command -v sudo >/dev/null 2>&1; then
      echo "[demo]   or, where sudo is set up:  sudo $plain"
    fi
  } >&2
  exit 1
}

if [ -n "$inside_work" ]; then
  inside_main "$inside_work"
  exit $?
fi

[[ $time_limit =~ ^[0-9]+$ ]] || die "--time-limit takes a whole number of seconds, not '$time_limit'"
require_root
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
readonly demo_public_key="$build_dir/demo-signing-key.pub.pem"

work=
sandbox_pid=
timer_pid=
cleanup() {
  [ -z "$timer_pid" ] || kill "$timer_pid" 2>/dev/null || true
  # SIGKILL of the namespaces' parent ends their PID 1, and with it every process there.
  [ -z "$sandbox_pid" ] || kill -KILL "$sandbox_pid" 2>/dev/null || true
  [ -z "$work" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

work=$(mktemp -d "${TMPDIR:-/tmp}/runtarn-demo.XXXXXX")
mkdir -p "$work/layers" "$work/sandbox/site" "$work/package"

check_namespaces() {
  if ! unshare --mount --net --pid --fork true 2>/dev/null; then
    die "this machine does not let root make mount, network and process namespaces"
  fi
}

install_dependencies() {
  if [ "$install_deps" = 1 ]; then
    say "installing the build dependencies"
    bash "$root/scripts/install-deps.sh"
  fi
}

# A build directory configured with any other signing key is someone's real build.
check_build_dir() {
  local cache=$build_dir/CMakeCache.txt key
  [ -f "$cache" ] || return 0
  key=$(sed -n 's/^RUNTARN_SIGNING_KEY_FILE:[A-Z]*=//p' "$cache")
  if [ -n "$key" ] && [ "$key" != "$demo_public_key" ]; then
    die "$build_dir is configured with the signing key $key; give the demo a build directory of its own"
  fi
}

make_signing_key() {
  say "making a throw-away RSA signing key (the release key in keys/ is not used)"
  openssl genrsa -out "$work/signing-key.pem" 4096 2>/dev/null
  # The build reads the public key from a place that outlives this run.
  openssl rsa -in "$work/signing-key.pem" -pubout -out "$demo_public_key" 2>/dev/null
}

build_runtarn() {
  local jobs=${RUNTARN_JOBS:-2} launcher=()
  if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
    export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  say "building runtarn with that key and the download host $demo_host into $build_dir"
  if ! cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
    -DRUNTARN_SIGNING_KEY_FILE="$demo_public_key" -DRUNTARN_DOWNLOAD_HOST="$demo_host" \
    >"$work/configure.log" 2>&1; then
    cat "$work/configure.log" >&2
    die "configuring $build_dir failed"
  fi
  cmake --build "$build_dir" --target runtarn https_file_server -j "$jobs"
  cp "$build_dir/runtarn" "$work/sandbox/runtarn"
  cp "$build_dir/internal/pkg/services/selfupdate/testing/https_file_server" "$work/sandbox/"
}

# The served file is the encrypted one; the signature covers exactly those bytes.
make_package() {
  local stage=$work/package archive=$work/package.tar.gz site=$work/sandbox/site key_hex iv_hex
  say "building the demo package $package_name: gzip tar, AES-256-OFB encrypted, RSA/SHA-256 signed"
  cp -a "$root/demo/package/." "$stage/"
  echo "$demo_version" >"$stage/VERSION"
  tar -C "$stage" --owner=0 --group=0 --numeric-owner -czf "$archive" VERSION helpers bin

  key_hex=$(openssl rand -hex 32)
  openssl rand -out "$work/iv" 16
  iv_hex=$(od -An -v -tx1 "$work/iv" | tr -d ' \n')
  {
    cat "$work/iv"
    openssl enc -aes-256-ofb -K "$key_hex" -iv "$iv_hex" -in "$archive"
  } >"$site/$package_name"
  openssl dgst -sha256 -sign "$work/signing-key.pem" -out "$site/$package_name.sig" "$site/$package_name"
  printf '{"filename":"%s","version":"%s"}\n' "$package_name" "$demo_version" >"$site/current.json"

  # The deployment's secrets document: only the key that decrypts packages.
  (umask 077 && printf 'EncryptionKey: "%s"\n' "$key_hex" >"$work/sandbox/secrets.yaml")
  rm -f "$work/signing-key.pem"
}

stopping=0
request_stop() {
  local why=$1 inner
  if [ "$stopping" = 1 ]; then
    say "$why again: killing the sandbox"
    kill -KILL "$sandbox_pid" 2>/dev/null || true
    return
  fi
  stopping=1
  inner=$(cat "$work/inner.pid" 2>/dev/null || true)
  if [ -z "$inner" ]; then
    kill -KILL "$sandbox_pid" 2>/dev/null || true
    return
  fi
  say "$why: stopping runtarn with SIGTERM (a second Ctrl-C kills everything at once)"
  kill -TERM "$inner" 2>/dev/null || true
}

run_sandbox() {
  say "entering private mount, network and process namespaces"
  # A session of its own keeps the terminal's Ctrl-C away from runtarn and the
  # daemon: they are stopped with SIGTERM, as a service manager stops them.
  # Should this script be killed, unshare dies with it and takes the namespaces'
  # PID 1, and so every process in them, along.
  setsid -w setpriv --pdeathsig KILL unshare --mount --net --pid --fork --kill-child -- \
    "$BASH" "$self" --inside "$work" &
  sandbox_pid=$!
  trap 'request_stop Ctrl-C' INT
  trap 'request_stop SIGTERM' TERM
  trap 'request_stop "time limit reached"' USR1
  if [ "$time_limit" -gt 0 ]; then
    # Without the shell's streams, so that a leftover sleep holds no pipe open.
    (sleep "$time_limit" && kill -USR1 $$) </dev/null >/dev/null 2>&1 &
    timer_pid=$!
  fi
  local status
  while kill -0 "$sandbox_pid" 2>/dev/null; do
    wait "$sandbox_pid" || true
  done
  wait "$sandbox_pid" && status=0 || status=$?
  sandbox_pid=
  return "$status"
}

check_build_dir
check_namespaces
install_dependencies
make_signing_key
build_runtarn
make_package
status=0
run_sandbox || status=$?
if [ "$status" -eq 0 ]; then
  say "done: runtarn ended with status 0; the namespaces are gone and nothing of this machine was changed"
else
  say "runtarn or the sandbox ended with status $status"
fi
exit "$status"
