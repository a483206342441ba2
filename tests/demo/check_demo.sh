#!/usr/bin/env bash
# Runs the demo (scripts/demo.sh) for 20 seconds and checks that it showed a
# real installation and a clean stop: the index fetched and the package
# installed, the daemon started and its heartbeat captured, the daemon stopped
# with SIGTERM and runtarn ending with status 0. Also checks that the machine's
# own paths, the release key and the temporary directory are as before, and
# that no process of the demo is left. First, that started by another user it
# does nothing and shows how to run it as root.
#
#   check_demo.sh SOURCE_DIR DEMO_BUILD_DIR WORK_DIR
#
# Exits 0 when every check passed, 1 when one failed, and 77 (skipped) without
# root or where the namespaces cannot be made.
set -uo pipefail

root=$1
demo_build=$2
work=$3

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the demo needs root"
  exit 77
fi
if ! unshare --mount --net --pid --fork true 2>/dev/null; then
  echo "SKIP: mount, network and process namespaces cannot be made here"
  exit 77
fi

passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok - $*"; }
bad() { failed=$((failed + 1)); echo "FAIL - $*"; }
# shown DESCRIPTION REGEX: the demo's output has a line matching REGEX.
shown() {
  if grep -Eq -- "$2" "$out"; then ok "$1"; else bad "$1 (no line matching: $2)"; fi
}

host_paths=(/usr/sbin/runtarn /usr/libexec/tarn /usr/libexec/tarn/tarnsuper /var/log/tarn
  /var/log/tarn/runtarn.log /var/lib/tarn/package.json /usr/share/tarn/secrets.yaml
  /etc/hosts /etc/ssl/certs/ca-certificates.crt)
host_state() {
  local p
  for p in "${host_paths[@]}" "$root/keys/release-signing-key.pub.pem"; do
    if [ -e "$p" ]; then
      printf '%s %s %s\n' "$p" "$(stat -c '%i %s %Y' "$p")" "$(sha256sum <"$p" 2>/dev/null)"
    else
      printf '%s absent\n' "$p"
    fi
  done
}

# Started by another user, the demo stops before building or installing
# anything and says how to run it as root. That user runs a copy of the script
# in a directory it can read, since the source tree may be private to root.
not_root_check() {
  local dir status msg
  dir=$(mktemp -d "${TMPDIR:-/tmp}/demo-notroot.XXXXXX")
  mkdir "$dir/scripts"
  cp "$root/scripts/demo.sh" "$dir/scripts/"
  chmod -R a+rX "$dir"
  msg=$(cd / && setpriv --reuid=65534 --regid=65534 --clear-groups \
    timeout 30 bash "$dir/scripts/demo.sh" --time-limit 5 --build-dir "$dir/build" 2>&1 >/dev/null)
  status=$?
  printf '%s\n' "$msg" | sed 's/^/    /'
  if [ "$status" -eq 1 ]; then ok "as another user the demo ends with status 1"; else bad "as another user the demo ended with status $status"; fi
  if grep -q '^\[demo\] error: the demo must run as root' <<<"$msg" &&
     grep -Fq "su -c '$dir/scripts/demo.sh --time-limit 5 --build-dir $dir/build'" <<<"$msg"; then
    ok "as another user the demo says it needs root and shows the su command"
  else
    bad "as another user the demo says it needs root and shows the su command"
  fi
  if [ ! -e "$dir/build" ]; then ok "as another user the demo does nothing"; else bad "as another user the demo made $dir/build"; fi
  rm -rf "$dir"
}
not_root_check

tmp=$work/tmp
rm -rf "$tmp"
mkdir -p "$tmp"
out=$work/demo.out
before=$(host_state)

TMPDIR=$tmp bash "$root/scripts/demo.sh" --time-limit 20 --no-deps --build-dir "$demo_build" >"$out" 2>&1
status=$?
cat "$out"
echo "---"

if [ "$status" -eq 0 ]; then ok "demo.sh ended with status 0"; else bad "demo.sh ended with status $status"; fi
shown "the package index was fetched" \
  '^\[runtarn\.log\] .*msg="package info download done" .*pkgInfo\.FileName=tarn-demo-1\.0\.0\.tar\.gz\.enc'
shown "the package was verified and its installer started" \
  '^\[runtarn\.log\] .*msg="starting installation" latestVersion=1\.0\.0'
shown "the installer ended" '^\[runtarn\.log\] .*msg="finish command execution" .*helpers/install'
shown "the daemon was started" '^\[runtarn\.log\] .*msg="child started" childName=tarnsuper'
shown "the daemon's standard output was captured" '^\[tarnsuper\.stdout\] tarnsuper: heartbeat [0-9]+$'
shown "the daemon's standard error was captured" '^\[tarnsuper\.stderr\] tarnsuper: this line went to standard error$'
shown "the daemon saw RUNTARN_VERSION" '^\[tarnsuper\.stdout\] tarnsuper 1\.0\.0 started: .*RUNTARN_VERSION=[0-9]'
shown "runtarn passed SIGTERM on" '^\[runtarn\.log\] .*msg="sending SIGTERM to the child"'
shown "the daemon ended with status 0" '^\[runtarn\.log\] .*msg="child exited gracefully"$'
shown "runtarn ended with status 0" '^\[runtarn\.log\] .*msg="runtarn ends" exitStatus=0$'
if grep -Eq '^\[runtarn\.log\] .*level=(WARN|ERROR)' "$out"; then
  bad "runtarn logged warnings or errors"
else
  ok "runtarn logged no warnings or errors"
fi

after=$(host_state)
if [ "$before" = "$after" ]; then
  ok "the machine's own paths and the release key are unchanged"
else
  bad "the machine's own paths or the release key changed:"
  diff <(echo "$before") <(echo "$after")
fi
if [ -z "$(ls -A "$tmp")" ]; then ok "the temporary files are gone"; else bad "left in $tmp: $(ls -A "$tmp")"; fi
if pgrep -f -- "$tmp" >/dev/null; then
  bad "processes of the demo are left:"
  pgrep -a -f -- "$tmp"
else
  ok "no process of the demo is left"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
