#!/usr/bin/env bash
# Builds the Debian package from a built tree and checks it the way an operator
# and a Debian maintainer meet it: the files and control fields of the .deb,
# the manual page, the systemd unit, lintian's verdict, the hardening of the
# launcher (hardening-check), and (as root) a real installation, upgrade,
# removal and purge with dpkg inside private mount and network namespaces,
# where the installed runtarn prints its version. Nothing on the machine
# itself is changed.
#
#   check_deb.sh BUILD_DIR VERSION VERSION_LINE [CPACK]
#
# Exits 0 when every check passed, 1 when one failed, and 77 (skipped) when a
# tool it needs is missing or the namespaces cannot be made here.
set -uo pipefail

if [ "${1:-}" = "--sandbox" ]; then
  sandbox_mode=1
  shift
else
  sandbox_mode=0
fi

source "$(dirname "${BASH_SOURCE[0]}")/../lib/checks.sh"

# Where the installed launcher and its unit are; the daemon's own directories,
# which the package must never create.
readonly unit_link=/etc/systemd/system/multi-user.target.wants/tarn.service
readonly dsh_state=/var/lib/systemd/deb-systemd-helper-enabled/tarn.service.dsh-also
readonly daemon_paths=(/var/lib/tarn /var/log/tarn /usr/share/tarn /usr/libexec/tarn /etc/tarn)

# Runs systemd-analyze verify on one unit; any complaint about it fails, also
# the warnings that do not change the exit status (unknown keys, for example).
verify_unit() {
  local unit=$1 out rc
  out=$(systemd-analyze verify "$unit" 2>&1)
  rc=$?
  if [ "$rc" -ne 0 ] || grep -q 'tarn\.service' <<<"$out"; then
    printf '%s\n' "$out" | sed 's/^/    /'
    return 1
  fi
}

# Renders a manual page; man prints warnings of groff on standard error.
render_man() {
  local err
  err=$(MANWIDTH=80 man --warnings "$@" 2>&1 >/dev/null)
  if [ -n "$err" ]; then
    printf '%s\n' "$err" | sed 's/^/    /'
    return 1
  fi
}

# The part run as root inside fresh mount and network namespaces: /usr, /etc,
# /var, and the top-level directories that are not links into /usr, become
# overlays whose writes go to a tmpfs; /run is empty, so the maintainer
# scripts see no running systemd.
sandbox_main() {
  local deb=$1 version_line=$2 scratch=$3
  mount -t tmpfs pkgcheck "$scratch" || { bad "mount the scratch tmpfs"; return; }
  local d name
  for d in /usr /etc /var /lib /lib64 /bin /sbin; do
    [ -d "$d" ] && [ ! -L "$d" ] || continue
    name=${d#/}
    mkdir -p "$scratch/$name/upper" "$scratch/$name/work"
    if ! mount -t overlay overlay -o "lowerdir=$d,upperdir=$scratch/$name/upper,workdir=$scratch/$name/work" "$d"; then
      bad "overlay $d"
      return
    fi
  done
  mount -t tmpfs run /run || { bad "mount an empty /run"; return; }
  # The configuration asks for the outbound address: give the namespace a
  # default route over the loopback, so nothing leaves it.
  ip link set lo up && ip addr add 198.51.100.7/32 dev lo && ip route add default dev lo ||
    { bad "set up the namespace's loopback route"; return; }

  local existed=()
  for d in "${daemon_paths[@]}"; do [ -e "$d" ] && existed+=("$d"); done

  check "dpkg installs the package" quiet dpkg --no-triggers -i "$deb"
  check "dpkg lists the package as installed" \
    test "$(dpkg-query -W -f='${Status}' runtarn 2>/dev/null)" = "install ok installed"
  local created=()
  for d in "${daemon_paths[@]}"; do
    [ -e "$d" ] && [[ " ${existed[*]} " != *" $d "* ]] && created+=("$d")
  done
  check "installing creates none of the daemon's directories (${created[*]:-none})" test "${#created[@]}" -eq 0
  check "installing does not enable the service" test ! -e "$unit_link"

  check "systemd-analyze verify accepts the installed unit" verify_unit /lib/systemd/system/tarn.service
  check "man 8 runtarn finds and renders the installed page" render_man 8 runtarn

  local out rc
  out=$(/usr/sbin/runtarn --version 2>/dev/null)
  rc=$?
  check "installed runtarn --version prints $version_line (got '$out', status $rc)" \
    test "$rc" -eq 0 -a "$out" = "$version_line"

  check "systemctl enable tarn links the unit" quiet systemctl enable tarn.service
  check "the unit is linked into multi-user.target" test -L "$unit_link"
  check "dpkg installs the package over itself" quiet dpkg --no-triggers -i "$deb"
  check "an upgrade keeps the service enabled" test -L "$unit_link"
  check "dpkg removes the package" quiet dpkg --no-triggers -r runtarn
  check "removal takes the launcher and the unit" test ! -e /usr/sbin/runtarn -a ! -e /lib/systemd/system/tarn.service
  check "dpkg purges the package" quiet dpkg --no-triggers -P runtarn
  check "a purge removes the enablement link" test ! -L "$unit_link"
  check "a purge removes the helper's state" test ! -e "$dsh_state"
  check "dpkg no longer knows the package" \
    test -z "$(dpkg-query -W -f='${Status}' runtarn 2>/dev/null | grep -v not-installed)"
  echo "sandbox: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

if [ "$sandbox_mode" = 1 ]; then
  sandbox_main "$@"
  exit
fi

if [ $# -lt 3 ]; then
  echo "usage: $0 BUILD_DIR VERSION VERSION_LINE [CPACK]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
version=$2
version_line=$3
cpack=${4:-cpack}

for tool in "$cpack" dpkg-deb dpkg-shlibdeps dpkg systemd-analyze man readelf objdump gzip \
  hardening-check lintian; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
[ -f "$build/CPackConfig.cmake" ] || { echo "FAIL - $build has no CPackConfig.cmake"; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pkgcheck.XXXXXX")
lintian_pid=
trap '[ -z "$lintian_pid" ] || kill "$lintian_pid" 2>/dev/null; rm -rf "$tmp"' EXIT

# --- build -------------------------------------------------------------------
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  sed 's/^/    /' "$tmp/cpack.log"
  echo "FAIL - cpack builds the package"
  exit 1
fi
deb=$tmp/out/runtarn_${version}_amd64.deb
if [ ! -f "$deb" ]; then
  ls "$tmp/out" | sed 's/^/    /'
  echo "FAIL - cpack writes runtarn_${version}_amd64.deb"
  exit 1
fi
ok "cpack writes runtarn_${version}_amd64.deb"

# lintian takes longer than every other check together: it runs beside them.
# Informational tags are shown but pass; errors and warnings fail.
lintian_start=$SECONDS
lintian --fail-on error,warning --display-info "$deb" >"$tmp/lintian.out" 2>&1 &
lintian_pid=$!

# --- contents ----------------------------------------------------------------
expected_contents="drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/tarn.service
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/sbin/
-rwxr-xr-x root/root ./usr/sbin/runtarn
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/runtarn/
-rw-r--r-- root/root ./usr/share/doc/runtarn/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/runtarn/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man8/
-rw-r--r-- root/root ./usr/share/man/man8/runtarn.8.gz"
contents=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sort -k3)
if [ "$contents" = "$expected_contents" ]; then
  ok "the package holds exactly the launcher, its unit, its manual page and its documents"
else
  diff <(echo "$expected_contents") <(echo "$contents") | sed 's/^/    /'
  bad "the package holds exactly the launcher, its unit, its manual page and its documents"
fi

# One line per member of the control archive: its name, then x when executable.
members=$(dpkg-deb -I "$deb" | awk '/ bytes, +[0-9]+ lines/ { if ($5 == "*") print $6, "x"; else print $5, "-" }' | sort)
expected_members="control -
md5sums -
postinst x
postrm x
prerm x"
check "the control archive holds control, md5sums and the executable maintainer scripts, no conffiles (got: ${members//$'\n'/, })" \
  test "$members" = "$expected_members"

# --- control fields -----------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
check "Package is runtarn" test "$(field Package)" = runtarn
check "Version is $version" test "$(field Version)" = "$version"
check "Architecture is amd64" test "$(field Architecture)" = amd64
check "Section is admin" test "$(field Section)" = admin
check "Priority is optional" test "$(field Priority)" = optional
check "Maintainer is named with an address" grep -Eq '^[^<]+ <[^@>]+@[^>]+>$' <<<"$(field Maintainer)"
check "Description has a synopsis and a long text" test "$(dpkg-deb -f "$deb" Description | wc -l)" -ge 3
check "Installed-Size is given" grep -Eq '^[0-9]+$' <<<"$(field Installed-Size)"

depends=$(field Depends)
dep_names=" $(tr ',' '\n' <<<"$depends" | sed -E 's/^ *([^ (]+).*/\1/' | tr '\n' ' ') "
echo "    Depends: $depends"
for pkg in libc6 libstdc++6 libcurl4 libssl3 libarchive13 libfyaml0; do
  check "Depends names $pkg" test "${dep_names/ $pkg /}" != "$dep_names"
done
check "Depends gives libc6 a minimum version" grep -Eq '(^|, )libc6 \(>= [0-9]' <<<"$depends"
check "Depends names no development package" test "${dep_names/-dev /}" = "$dep_names"

# --- the files themselves -----------------------------------------------------
root=$tmp/root
dpkg-deb -x "$deb" "$root"
exe=$root/usr/sbin/runtarn

# Every shared library the launcher needs must come from a package in Depends.
while read -r soname; do
  # dpkg -S prints "pkg[:arch][, pkg...]: path" for every path containing the name.
  owners=$(dpkg -S "$soname" 2>/dev/null | awk -F': ' -v s="/$soname" '
    substr($2, length($2) - length(s) + 1) == s {
      n = split($1, p, ", ")
      for (i = 1; i <= n; i++) { sub(/:.*/, "", p[i]); print p[i] }
    }' | sort -u)
  covered=0
  for o in $owners; do [ "${dep_names/ $o /}" != "$dep_names" ] && covered=1; done
  check "Depends covers $soname (from: ${owners//$'\n'/ })" test "$covered" = 1
done < <(readelf -d "$exe" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p')

check "the launcher is stripped of debugging information" \
  bash -c "! readelf -S --wide '$exe' | grep -q '\.debug_info'"

# --- hardening ------------------------------------------------------------------
# The release build compiles with Debian's hardening flags (cmake/hardening.cmake);
# the packaged launcher must show each protection that can be seen in a binary.
hc_required=("Position Independent Executable" "Stack protected" "Fortify Source functions"
  "Read-only relocations" "Immediate binding" "Control flow integrity")
hc_options=()
# The linker marks a program for control-flow protection (IBT, SHSTK) only when
# every object it links is marked, and Debian 12's C start files (Scrt1.o,
# crti.o, crtn.o) are not: there no program can show the mark, and the launcher
# is checked for the compile flag and the branch targets it leaves instead.
cxx=$(sed -nE 's/^CMAKE_CXX_COMPILER:[A-Z]+=//p' "$build/CMakeCache.txt")
scrt1=$("${cxx:-c++}" -print-file-name=Scrt1.o 2>/dev/null)
if ! readelf -n "$scrt1" 2>/dev/null | grep -q 'x86 feature: IBT, SHSTK'; then
  unset 'hc_required[-1]'
  hc_options=(--nocfprotection)
  echo "    note: $(realpath "$scrt1") has no IBT and SHSTK mark, so hardening-check cannot"
  echo "    see control-flow integrity in any program here; its compile flag and branch targets are checked"
  endbr=$(objdump -d --no-show-raw-insn "$exe" | grep -c $'\tendbr64')
  check "the launcher's code marks its indirect branch targets (endbr64: $endbr)" test "$endbr" -gt 0
fi
hc=$(hardening-check "${hc_options[@]}" "$exe" 2>&1)
hc_status=$?
printf '%s\n' "$hc" | sed 's/^/    /'
check "hardening-check ${hc_options[*]} finds no missing protection" test "$hc_status" -eq 0
for protection in "${hc_required[@]}"; do
  got=$(sed -n "s/^ $protection: //p" <<<"$hc")
  check "hardening-check: $protection: ${got:-not reported}" grep -q '^yes' <<<"$got"
done
# What no binary shows: the flags every source was compiled with.
commands=$build/compile_commands.json
for flag in -Werror=format-security -fcf-protection; do
  total=$(grep -c '"command": ' "$commands" 2>/dev/null)
  with=$(grep -c -- "\"command\": .* $flag " "$commands" 2>/dev/null)
  check "every source is compiled with $flag ($with of ${total:-0} in compile_commands.json)" \
    test "${total:-0}" -gt 0 -a "$with" = "$total"
done

man_gz=$root/usr/share/man/man8/runtarn.8.gz
changelog_gz=$root/usr/share/doc/runtarn/changelog.gz
for gz in "$man_gz" "$changelog_gz"; do
  # gzip -n: no file name (flag byte 0) and no time stamp (bytes 4-7 zero).
  header=$(od -An -tu1 -j3 -N5 "$gz" | tr -s ' ')
  check "$(basename "$gz") is gzip -n (no name, no time stamp)" test "$header" = " 0 0 0 0 0"
done
check "the manual page renders without warnings" render_man -l "$man_gz"
if command -v mandoc >/dev/null 2>&1; then
  lint=$(zcat "$man_gz" | mandoc -T lint -W warning 2>&1)
  [ -n "$lint" ] && printf '%s\n' "$lint" | sed 's/^/    /'
  check "mandoc -T lint finds nothing to warn about" test -z "$lint"
else
  echo "note: mandoc is not installed, the lint of the manual page was left out"
fi
check "the changelog's newest entry is version $version" \
  grep -q "^runtarn ($version) " <(zcat "$changelog_gz" | head -n 1)
check "the copyright file is machine-readable" \
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$root/usr/share/doc/runtarn/copyright"

# --- the unit -------------------------------------------------------------------
unit=$root/lib/systemd/system/tarn.service
check "the unit starts /usr/sbin/runtarn" grep -qx 'ExecStart=/usr/sbin/runtarn' "$unit"
# Only the launcher may get SIGTERM from systemd, and systemd must give it
# longer than the launcher's own stop timeout (90 s by default) before SIGKILL.
check "the unit sends SIGTERM to the launcher alone" grep -qx 'KillMode=mixed' "$unit"
# The launcher says when it is ready and what it is doing; the daemon it starts
# may not speak for it.
check "the unit waits for the launcher's readiness" grep -qx 'Type=notify' "$unit"
check "the unit takes notifications from the launcher alone" grep -qx 'NotifyAccess=main' "$unit"
stop_s=$(sed -nE 's/^TimeoutStopSec=([0-9]+)s?$/\1/p' "$unit")
check "the unit's TimeoutStopSec (${stop_s:-unset}) exceeds the default stop timeout of 90 s" \
  test "${stop_s:-0}" -gt 90
# A copy whose ExecStart and manual page path lead into the extracted tree, so
# that verify finds the program it names.
mkdir -p "$tmp/unit"
sed "s|^ExecStart=/usr/sbin/runtarn|ExecStart=$exe|" "$unit" >"$tmp/unit/tarn.service"
if MANPATH="$root/usr/share/man" verify_unit "$tmp/unit/tarn.service"; then
  ok "systemd-analyze verify accepts the unit"
else
  bad "systemd-analyze verify accepts the unit"
fi

# --- installation in a sandbox --------------------------------------------------
sandbox_skip=""
if [ "$(id -u)" -ne 0 ]; then
  sandbox_skip="installing with dpkg needs root"
elif ! command -v unshare >/dev/null 2>&1 || ! command -v ip >/dev/null 2>&1; then
  sandbox_skip="installing with dpkg needs unshare and ip"
elif ! unshare --mount --net --propagation private true 2>/dev/null; then
  sandbox_skip="installing with dpkg needs mount and network namespaces"
fi
if [ -z "$sandbox_skip" ]; then
  mkdir -p "$tmp/ns"
  if unshare --mount --net --propagation private -- "$BASH" "$0" --sandbox "$deb" "$version_line" "$tmp/ns"; then
    ok "install, upgrade, remove and purge in a sandbox"
  else
    bad "install, upgrade, remove and purge in a sandbox"
  fi
fi

# --- lintian ----------------------------------------------------------------------
wait "$lintian_pid"
lintian_status=$?
lintian_pid=
sed 's/^/    /' "$tmp/lintian.out"
check "lintian reports no error and no warning (status $lintian_status, $((SECONDS - lintian_start)) s)" \
  test "$lintian_status" -eq 0

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] || exit 1
[ -z "$sandbox_skip" ] || skip "$sandbox_skip"
exit 0
