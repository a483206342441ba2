#!/usr/bin/env bash
# Runs the packaged launcher under a real, booted systemd and checks its
# lifecycle against systemd's own view (systemctl show, journalctl).
#
# The container: systemd-nspawn boots the machine's own systemd in a tree whose
# /usr, /etc and /var are overlays of the machine's, written to a tmpfs, with a
# private network. The check installs the .deb there with dpkg, serves a
# signed package of a fake daemon (package/) from the download host on the
# container's loopback, and drives the service with systemctl. Nothing of the
# machine itself is changed.
#
# The launcher comes from a build directory of its own (TEST_BUILD_DIR),
# configured with a signing key made for this check and kept there, and the
# download host "download.test"; ccache serves it from the main build's objects.
#
#   check_systemd.sh SOURCE_DIR TEST_BUILD_DIR HTTPS_FILE_SERVER [CPACK]
#
# Exits 0 when every check passed, 1 when one failed, and 77 (skipped) where
# the machine cannot boot a container.
set -uo pipefail

readonly download_host=download.test
readonly package_version=1.0.0
readonly package_name="tarn-${package_version}.tar.gz.enc"
readonly unit=tarn.service
# Inside the container.
readonly files=/opt/check
readonly run_dir=/run/check
readonly dropins=/etc/systemd/system/$unit.d

source "$(dirname "${BASH_SOURCE[0]}")/../lib/checks.sh"
note() { echo "    $*"; }

# ---------------------------------------------------------------------------
# Inside the private mount namespace: the container and the checks.
# ---------------------------------------------------------------------------

leader=
# in_container COMMAND...: runs a command in all of the container's namespaces.
in_container() { nsenter -t "$leader" -a -- "$@"; }
prop() { in_container systemctl show -P "$1" "$unit"; }
# expect_prop PROPERTY VALUE: systemd shows VALUE for the unit's PROPERTY.
expect_prop() {
  local got
  got=$(prop "$1")
  check "$1 is '$2' (got '$got')" test "$got" = "$2"
}
cursor() { in_container journalctl -n 1 -o export --output-fields=__CURSOR | sed -n 's/^__CURSOR=//p'; }

# await_journal CURSOR REGEX SECONDS: waits for a journal message after CURSOR
# that matches REGEX; its captures are left in `matched`. journalctl 252 shows
# nothing for --after-cursor together with a match (-u, -t, -p): the messages
# are told apart by their text alone.
matched=()
await_journal() {
  local after=$1 pattern=$2 limit=$3 line fd follower found=1
  exec {fd}< <(exec timeout "$limit" nsenter -t "$leader" -a -- \
    journalctl --follow --lines=all --after-cursor="$after" -o cat)
  follower=$!
  while IFS= read -r -u "$fd" line; do
    if [[ $line =~ $pattern ]]; then
      matched=("${BASH_REMATCH[@]}")
      found=0
      break
    fi
  done
  kill "$follower" 2>/dev/null
  exec {fd}<&-
  return "$found"
}
# journal_since CURSOR: the messages after CURSOR.
journal_since() { in_container journalctl --after-cursor="$1" -o cat; }
has_line() { grep -Eq -- "$2" <<<"$1"; }
lacks_line() { ! grep -Eq -- "$2" <<<"$1"; }

# Builds the container's tree: the machine's /usr, /etc and /var as overlays on
# a tmpfs, and the check's files in /opt/check.
make_tree() {
  local work=$1 root=$1/root d
  mount -t tmpfs -o mode=0700 systemd-check "$work" || return 1
  mkdir -p "$root"
  for d in usr etc var; do
    mkdir -p "$work/upper/$d" "$work/work/$d" "$root/$d"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$work/upper/$d,workdir=$work/work/$d" "$root/$d" || return 1
  done
  for d in bin sbin lib lib64; do
    if [ -L "/$d" ]; then ln -s "$(readlink "/$d")" "$root/$d"; else mkdir -p "$root/$d"; fi
  done
  mkdir -p "$root/proc" "$root/sys" "$root/dev" "$root/run" "$root/tmp" "$root/root" "$root$files"
  # A container image's policy-rc.d (exit 101) would make the package's
  # maintainer scripts skip starting and stopping the service without a word.
  rm -f "$root/usr/sbin/policy-rc.d"
  # Whatever the machine holds of the daemon's and the launcher's own paths.
  rm -rf "$root/var/log/tarn" "$root/var/lib/tarn" "$root/usr/libexec/tarn" "$root/usr/share/tarn" "$root/etc/tarn"
  install -d -m 0755 "$root/usr/share/tarn"
  install -m 0600 "$inputs/secrets.yaml" "$root/usr/share/tarn/secrets.yaml"
  printf '127.0.0.1\tlocalhost %s\n::1\tlocalhost\n' "$download_host" >"$root/etc/hosts"
  : >"$root/etc/machine-id"
  # Rebuilding the manual page index after each dpkg run takes seconds and
  # checks nothing here.
  rm -f "$root/var/lib/man-db/auto-update"
  cp -a "$inputs/site" "$inputs/runtarn.deb" "$inputs/https_file_server" "$root$files/"
}

# Boots the container and sets `leader` to its PID 1. nspawn reports the
# leader, then readiness once the container's systemd is up, on its
# notification socket.
nspawn_pid=
boot() {
  local work=$1 sock=$1/nspawn.notify fd line listener
  exec {fd}< <(exec python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(float(sys.argv[2]))
print("listening", flush=True)
try:
    while True:
        for field in s.recv(4096).decode().split("\n"):
            print(field, flush=True)
except socket.timeout:
    pass
' "$sock" 60)
  listener=$!
  read -r -u "$fd" line
  NOTIFY_SOCKET=$sock systemd-nspawn -D "$work/root" --boot --register=no --keep-unit --console=passive \
    --private-network --notify-ready=yes -q -- systemd.unit=basic.target >"$work/nspawn.out" 2>&1 &
  nspawn_pid=$!
  while IFS= read -r -u "$fd" line; do
    case $line in
    X_NSPAWN_LEADER_PID=*) leader=${line#*=} ;;
    READY=1) break ;;
    esac
  done
  kill "$listener" 2>/dev/null
  exec {fd}<&-
  [ -n "$leader" ] && [ "$line" = READY=1 ]
}

# Powers the container off and waits for nspawn.
shutdown_container() {
  [ -n "$nspawn_pid" ] || return 0
  kill -TERM "$nspawn_pid" 2>/dev/null
  wait "$nspawn_pid" 2>/dev/null
  nspawn_pid=
}

# Gives the container a route to answer the launcher's outbound-address
# lookup over the loopback, trusts only the check's CA and serves the download
# host on 127.0.0.1:443.
serve_download_host() {
  local c
  in_container sh -c 'ip addr add 198.51.100.7/32 dev lo && ip route add default dev lo src 198.51.100.7' || return 1
  c=$(cursor)
  # A unit of the container's own, so that its shutdown ends the server too.
  in_container systemd-run -q --unit=download-host -p StandardOutput=journal \
    "$files/https_file_server" "$files/site" "$files/ca.pem" 443 127.0.0.1 "$download_host" || return 1
  # The server prints its port once it listens, after writing its CA.
  await_journal "$c" '^443$' 30 || return 1
  in_container sh -c "rm -rf /etc/ssl/certs && install -d -m 0755 /etc/ssl/certs &&
    install -m 0644 $files/ca.pem /etc/ssl/certs/ca-certificates.crt && openssl rehash /etc/ssl/certs"
}

# The daemon's pid from its last "started" message after CURSOR, or fails.
await_daemon_start() {
  await_journal "$1" '^(tarnsuper|tarn) started pid ([0-9]+)$' "$2" && echo "${matched[2]}"
}

pid_gone() { [ -n "$1" ] && ! in_container kill -0 "$1" 2>/dev/null; }

check_install() {
  check "dpkg -i installs the package" quiet in_container dpkg -i "$files/runtarn.deb"
  expect_prop LoadState loaded
  expect_prop UnitFileState disabled
  local after
  after=$(prop After)
  check "the unit is not ordered after network-online.target (After=$after)" \
    lacks_line "$after" 'network-online\.target'
  check "the unit is ordered after network.target" has_line "$after" '(^| )network\.target( |$)'
  note "$(in_container systemd-analyze security --no-pager "$unit" 2>&1 | tail -n 1)"
}

daemon_pid=
check_start() {
  local c pid
  in_container sh -c "mkfifo $run_dir/install-gate"
  c=$(cursor)
  check "systemctl start tarn returns" in_container timeout 60 systemctl start "$unit"
  check "the start ended on the launcher's READY=1" \
    has_line "$(journal_since "$c")" 'Got notification message from PID [0-9]+ \(.*READY=1'
  expect_prop ActiveState active
  expect_prop SubState running
  check "the installer runs" await_journal "$c" '^installer waiting at the gate$' 30
  check "systemd got the installing status" \
    await_journal "$c" 'Got notification message from PID [0-9]+ \(.*STATUS=installing tarn' 10
  check "the status shows the installing phase during the installation (got '$(prop StatusText)')" \
    has_line "$(prop StatusText)" '^installing tarn'
  in_container sh -c "timeout 10 sh -c 'echo go >$run_dir/install-gate' && rm $run_dir/install-gate"
  pid=$(await_daemon_start "$c" 30)
  check "the daemon starts (pid ${pid:-none})" test -n "$pid"
  check "systemd gets the running status with the daemon's pid" \
    await_journal "$c" "Got notification message from PID [0-9]+ \(.*STATUS=running tarnsuper \(pid $pid\)" 10
  expect_prop StatusText "running tarnsuper (pid $pid)"
  daemon_pid=$pid
}

# check_restart_after SIGNAL: the launcher ended by SIGNAL is started again,
# and the new launcher starts the daemon.
check_restart_after() {
  local signal=$1 c old_main pid restarts
  ensure_running
  c=$(cursor)
  old_main=$(prop MainPID)
  restarts=$(($(prop NRestarts) + 1))
  in_container systemctl kill -s "$signal" --kill-whom=main "$unit"
  pid=$(await_daemon_start "$c" 30)
  check "after SIG$signal of the launcher the unit is started again and starts the daemon (pid ${pid:-none})" \
    test -n "$pid"
  expect_prop NRestarts "$restarts"
  expect_prop ActiveState active
  check "a new launcher runs (was $old_main, now $(prop MainPID))" test "$(prop MainPID)" != "$old_main"
  local log
  log=$(journal_since "$c")
  check "the new launcher was not refused as already running" lacks_line "$log" 'already running'
  check "the old daemon (pid $daemon_pid) is gone" pid_gone "$daemon_pid"
  # Not straight to stop-sigkill, which ends the daemon before its handler can
  # run in about half the runs.
  check "systemd ran the unit's stop command after SIG$signal of the launcher" \
    has_line "$log" "^$unit: Changed running -> stop$"
  check "the old daemon stopped cleanly on SIGTERM before it was replaced" \
    has_line "$(sed -n "/^tarnsuper SIGTERM pid $daemon_pid\$/,\$p" <<<"$log")" "^tarnsuper started pid $pid$"
  daemon_pid=$pid
}

check_stop() {
  local c start elapsed log limit
  ensure_running
  c=$(cursor)
  limit=$(prop TimeoutStopUSec)
  start=$SECONDS
  check "systemctl stop tarn returns" in_container timeout 150 systemctl stop "$unit"
  elapsed=$((SECONDS - start))
  check "the stop took ${elapsed} s, within TimeoutStopSec ($limit)" test "$elapsed" -lt 120
  expect_prop ActiveState inactive
  expect_prop Result success
  expect_prop ExecMainStatus 0
  expect_prop ControlGroup ""
  log=$(journal_since "$c")
  check "the daemon saw SIGTERM" has_line "$log" "^tarnsuper SIGTERM pid $daemon_pid$"
  check "the daemon (pid $daemon_pid) is gone" pid_gone "$daemon_pid"
  check "the journal holds the stopping status" has_line "$log" 'Got notification message from PID [0-9]+ \(.*STATUS=stopping'
  check "the journal holds STOPPING=1" has_line "$log" 'Got notification message from PID [0-9]+ \(.*STOPPING=1'
  check "STOPPING=1 comes with EXTEND_TIMEOUT_USEC" \
    has_line "$log" 'Got notification message from PID [0-9]+ \(.*(STOPPING=1.*EXTEND_TIMEOUT_USEC=[0-9]+|EXTEND_TIMEOUT_USEC=[0-9]+.*STOPPING=1)'
  local after_stop
  after_stop=$(sed -n '/Got notification message .*STOPPING=1/,$p' <<<"$log" | tail -n +2)
  check "nothing but the end follows STOPPING=1 (no status, no READY=1)" \
    lacks_line "$after_stop" 'Got notification message from PID [0-9]+ \(.*(STATUS=|READY=1)'
}

# A check that failed may have left the service down; the next one starts
# from a running service all the same.
ensure_running() {
  [ "$(prop ActiveState)" = active ] && [ -n "$daemon_pid" ] && return 0
  check "the service is started again after the failure above" start_and_await_daemon
}

start_and_await_daemon() {
  local c
  c=$(cursor)
  in_container timeout 60 systemctl start "$unit" || return 1
  daemon_pid=$(await_daemon_start "$c" 30)
  [ -n "$daemon_pid" ]
}

check_upgrade_while_running() {
  local c old_main pid log
  check "the service starts again" start_and_await_daemon
  old_main=$(prop MainPID)
  c=$(cursor)
  check "dpkg -i of the package again, while the service runs" quiet in_container dpkg -i "$files/runtarn.deb"
  pid=$(await_daemon_start "$c" 30)
  check "the reinstallation restarted the service and the daemon (pid ${pid:-none})" test -n "$pid"
  expect_prop ActiveState active
  check "a new launcher runs (was $old_main, now $(prop MainPID))" test "$(prop MainPID)" != "$old_main"
  log=$(journal_since "$c")
  check "the old daemon saw SIGTERM" has_line "$log" "^tarnsuper SIGTERM pid $daemon_pid$"
  daemon_pid=$pid
}

# With the daemon failing at once, the launcher's error and warning reach the
# journal at their priorities; a plain stop then leaves the unit failed.
check_failing_daemon() {
  local c since
  check "the service stops" in_container timeout 150 systemctl stop "$unit"
  # Without privilege separation the launcher warns on each start of the daemon.
  in_container sh -c "echo fail >$run_dir/daemon-mode &&
    printf '[Service]\nExecStart=\nExecStart=/usr/sbin/runtarn --privilege-separation=false\n' >$dropins/warn.conf &&
    systemctl daemon-reload"
  since=$(in_container date +%s)
  c=$(cursor)
  check "the service starts with a failing daemon" in_container timeout 60 systemctl start "$unit"
  check "the daemon failed" await_journal "$c" '^tarn failing pid [0-9]+$' 30
  check "the launcher reported it" await_journal "$c" 'child exited with non-zero status' 30
  # journalctl 252 shows nothing for -p together with --after-cursor. Matched
  # by identifier, not -u: journald in the container files some streams under
  # the scope the process was forked in.
  local err warning
  err=$(in_container journalctl -t runtarn --since="@$since" -p err..err -o cat)
  warning=$(in_container journalctl -t runtarn --since="@$since" -p warning..warning -o cat)
  check "the launcher's error is in the journal at priority err" has_line "$err" '^Error: child exited with non-zero status$'
  check "the launcher's warning is in the journal at priority warning" has_line "$warning" '^Warning: no privilege separation$'
  if ! has_line "$err" '^Error: ' || ! has_line "$warning" '^Warning: '; then
    in_container journalctl -t runtarn --since="@$since" -o verbose | grep -E '^ *(PRIORITY|MESSAGE|_SYSTEMD_UNIT)=' | sed 's/^/    /'
  fi
  check "systemctl stop tarn returns" in_container timeout 150 systemctl stop "$unit"
  expect_prop ActiveState failed
  expect_prop Result exit-code
  expect_prop ExecMainStatus 1
  check "systemctl --failed lists the unit" has_line "$(in_container systemctl --failed --no-legend --plain)" "^$unit "
  note "an operator sees: $(in_container systemctl status --no-pager "$unit" 2>&1 | sed -n 's/^ *\(Active\|Process\|Main PID\): /\1: /p' | tr '\n' ';')"
  in_container sh -c "rm -f $run_dir/daemon-mode $dropins/warn.conf && systemctl daemon-reload && systemctl reset-failed $unit"
}

check_purge() {
  local c log
  check "the service starts again" start_and_await_daemon
  # Only the package's own files may be left to find.
  in_container sh -c "rm -rf $dropins && systemctl daemon-reload"
  c=$(cursor)
  check "dpkg --purge removes the package" quiet in_container dpkg --purge runtarn
  expect_prop ActiveState inactive
  expect_prop LoadState not-found
  check "no unit file is left" in_container test ! -e /lib/systemd/system/$unit
  log=$(journal_since "$c")
  check "the daemon saw SIGTERM" has_line "$log" "^tarnsuper SIGTERM pid $daemon_pid$"
  check "the daemon (pid $daemon_pid) is gone" pid_gone "$daemon_pid"
}

inside_main() {
  local work=$1
  inputs=$2
  mount --make-rprivate / || skip "mount propagation cannot be made private"
  make_tree "$work" || skip "the container's tree cannot be made (overlay or tmpfs)"
  trap shutdown_container EXIT
  local start=$SECONDS
  if ! boot "$work"; then
    sed 's/^/    /' "$work/nspawn.out"
    skip "systemd did not boot in a container here"
  fi
  note "the container booted in $((SECONDS - start)) s"
  in_container systemctl log-level debug
  in_container mkdir -p "$run_dir" "$dropins"
  # The shipped ten seconds before each restart would make up a third of the
  # run; how long systemd waits is not what is checked.
  in_container sh -c "printf '[Service]\nRestartSec=1s\n' >$dropins/restart-sooner.conf"
  if ! serve_download_host; then
    in_container systemctl status --no-pager --lines=20 download-host.service 2>&1 | sed 's/^/    /'
    bad "serve the download host in the container"
    return 1
  fi

  check_install
  check_start
  check_restart_after KILL
  check_restart_after HUP
  check_restart_after INT
  check_stop
  check_upgrade_while_running
  check_failing_daemon
  check_purge
  note "the container checks took $((SECONDS - start)) s"
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

if [ "${1:-}" = "--inside" ]; then
  shift
  inside_main "$@"
  exit
fi

# ---------------------------------------------------------------------------
# On the machine: the launcher, its package and the daemon's package.
# ---------------------------------------------------------------------------

if [ $# -lt 3 ]; then
  echo "usage: $0 SOURCE_DIR TEST_BUILD_DIR HTTPS_FILE_SERVER [CPACK]" >&2
  exit 2
fi
source_dir=$(cd "$1" && pwd)
build=$2
file_server=$3
cpack=${4:-cpack}

[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
for tool in systemd-nspawn nsenter unshare python3 openssl cmake "$cpack"; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
[ -x /lib/systemd/systemd ] || skip "systemd is not installed"
unshare --mount --propagation private true 2>/dev/null || skip "mount namespaces cannot be made here"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/systemd-check.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
inputs=$tmp/inputs
mkdir -p "$inputs/site" "$tmp/package" "$tmp/container"

# The key stays beside the build, so that later runs rebuild nothing.
build_launcher() {
  local key=$build/check-signing-key.pem launcher=()
  mkdir -p "$build"
  build=$(cd "$build" && pwd)
  if [ ! -f "$key" ]; then
    (umask 077 && openssl genrsa -out "$key" 2048 2>/dev/null) || return 1
    openssl rsa -in "$key" -pubout -out "$key.pub" 2>/dev/null || return 1
  fi
  if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$source_dir}
    export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  # The flags of the main build, so that ccache serves its objects.
  cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUNTARN_WERROR=ON \
    "${launcher[@]}" -DBUILD_TESTING=OFF -DRUNTARN_SIGNING_KEY_FILE="$key.pub" \
    -DRUNTARN_DOWNLOAD_HOST="$download_host" >"$tmp/configure.log" 2>&1 &&
    cmake --build "$build" --target runtarn runtarn_docs -j "${RUNTARN_JOBS:-2}" >"$tmp/build.log" 2>&1 &&
    "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/deb" >"$tmp/cpack.log" 2>&1 || {
    cat "$tmp/configure.log" "$tmp/build.log" "$tmp/cpack.log" 2>/dev/null | tail -n 40 | sed 's/^/    /'
    return 1
  }
  cp "$tmp"/deb/runtarn_*_amd64.deb "$inputs/runtarn.deb"
}

# A gzip tar of package/, encrypted with AES-256-OFB behind its IV and signed
# over the encrypted bytes, as the release tooling makes it.
make_package() {
  local stage=$tmp/package archive=$tmp/package.tar.gz key_hex iv_hex
  cp -a "$source_dir/tests/systemd/package/." "$stage/"
  echo "$package_version" >"$stage/VERSION"
  tar -C "$stage" --owner=0 --group=0 --numeric-owner -czf "$archive" VERSION helpers bin || return 1
  key_hex=$(openssl rand -hex 32)
  openssl rand -out "$tmp/iv" 16
  iv_hex=$(od -An -v -tx1 "$tmp/iv" | tr -d ' \n')
  {
    cat "$tmp/iv"
    openssl enc -aes-256-ofb -K "$key_hex" -iv "$iv_hex" -in "$archive"
  } >"$inputs/site/$package_name" || return 1
  openssl dgst -sha256 -sign "$build/check-signing-key.pem" -out "$inputs/site/$package_name.sig" \
    "$inputs/site/$package_name" || return 1
  printf '{"filename":"%s","version":"%s"}\n' "$package_name" "$package_version" >"$inputs/site/current.json"
  (umask 077 && printf 'EncryptionKey: "%s"\n' "$key_hex" >"$inputs/secrets.yaml")
  cp "$file_server" "$inputs/https_file_server"
}

start=$SECONDS
build_launcher || { echo "FAIL - build and package the launcher with the check's key"; exit 1; }
make_package || { echo "FAIL - build the fake daemon's package"; exit 1; }
echo "    the launcher and the packages were built in $((SECONDS - start)) s"
unshare --mount --propagation private -- "$BASH" "$0" --inside "$tmp/container" "$inputs"
