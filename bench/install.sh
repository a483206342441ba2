#!/bin/bash
# Measures getting a package -- HTTPS download on loopback, signature check,
# decryption and unpacking in one streaming pass -- against baselines timed in
# the same rounds:
#   tar:   tar -xzf of the plain archive into the same file system;
#   igzip: igzip -d -c of the plain archive to /dev/null (Debian package isal).
# Then the peak memory of the pass for packages of other sizes.
#
# usage: bench/install.sh [build-dir]
# Environment: ROUNDS (default 5), MIB (payload of the timed package, default 300),
#              MEMORY_MIBS (payloads of the memory runs, default "64 1024"), TMPDIR.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench-install}
rounds=${ROUNDS:-5}
mib=${MIB:-300}
memory_mibs=${MEMORY_MIBS:-64 1024}

command -v igzip >/dev/null || { echo "igzip missing: apt-get install isal" >&2; exit 1; }
[ -f "$build/CMakeCache.txt" ] || cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target bench_get_package https_file_server >/dev/null
tools=$build/internal/pkg/services/selfupdate/testing
bench=$(readlink -f "$tools/bench_get_package")

work=$(mktemp -d "${TMPDIR:-/tmp}/install-bench-XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/root/etc" "$work/root/tmp" "$work/srv" "$work/tar"

now() { date +%s.%N; }
elapsed() { echo "$(now) - $1" | bc -l; }

# A deterministic mixed payload of about $2 MiB in $1: words (about 50 %), random
# bytes (12 %) and long repeats (38 %), in files from 512 bytes to 8 MiB.
make_payload() {
  python3 - "$1" "$2" <<'PY'
import math, os, random, sys
root, total = sys.argv[1], int(sys.argv[2]) << 20
rng = random.Random(7)
vocab = ["".join(rng.choice("etaoinshrdlucmfwypvbgkqjxz") for _ in range(rng.randint(2, 11)))
         for _ in range(3000)]
pool = " ".join(rng.choices(vocab, k=3_000_000)).encode()
os.makedirs(os.path.join(root, "helpers"))
with open(os.path.join(root, "helpers", "install"), "w") as f:
    f.write("#!/bin/sh\nexit 0\n")
os.chmod(os.path.join(root, "helpers", "install"), 0o755)
done, n = 0, 0
while done < total:
    size = min(int(math.exp(rng.uniform(math.log(512), math.log(8 << 20)))), total - done)
    kind = rng.random()
    if kind < 0.5:
        at = rng.randrange(len(pool) - size) if size < len(pool) else 0
        data = pool[at:at + size]
    elif kind < 0.62:
        data = rng.randbytes(size)
    else:
        unit = rng.randbytes(rng.randint(1, 64))
        data = (unit * (size // len(unit) + 1))[:size]
    d = os.path.join(root, "data", "d%02d" % (n % 37), "s%d" % (n % 5))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % n), "wb") as f:
        f.write(data)
    done, n = done + size, n + 1
PY
}

key=$(openssl rand -hex 32)
printf 'EncryptionKey: "%s"\n' "$key" > "$work/root/etc/secrets.yaml"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out "$work/signing.pem" 2>/dev/null
openssl pkey -in "$work/signing.pem" -pubout -out "$work/signing.pub.pem"

# Packs payload $1 as the release tooling does: plain archive $2, encrypted and
# signed package srv/$3.
make_package() {
  tar -C "$1" -czf "$2" .
  local iv
  iv=$(openssl rand -hex 16)
  { python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))' "$iv"
    openssl enc -aes-256-ofb -K "$key" -iv "$iv" -in "$2"; } > "$work/srv/$3"
  openssl dgst -sha256 -sign "$work/signing.pem" -out "$work/srv/$3.sig" "$work/srv/$3"
}

"$tools/https_file_server" "$work/srv" "$work/ca.pem" > "$work/port" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
host="download.test:$(cat "$work/port")"

run_bench() {  # package name -> one result line
  "$bench" --root "$work/root" --host "$host" --ca "$work/ca.pem" --key "$work/signing.pub.pem" --file "$1"
}
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }

make_payload "$work/payload" "$mib"
make_package "$work/payload" "$work/plain.tar.gz" "pkg.tar.gz.enc"
payload_mib=$(du -sm --apparent-size "$work/payload" | cut -f1)
rm -rf "$work/payload"
echo "package: ${payload_mib} MiB payload, $(du -m --apparent-size "$work/srv/pkg.tar.gz.enc" | cut -f1) MiB served"
echo
echo "| Round | getPackage (s) | tar -xzf (s) | igzip -d (s) | tar / getPackage | igzip / getPackage |"
echo "|---|---|---|---|---|---|"
ratios_tar=()
ratios_igzip=()
for r in $(seq "$rounds"); do
  pkg=$(run_bench pkg.tar.gz.enc | field seconds)
  rm -rf "$work/tar"; mkdir "$work/tar"; sync
  t0=$(now); tar -xzf "$work/plain.tar.gz" -C "$work/tar"; tar_s=$(elapsed "$t0")
  t0=$(now); igzip -d -c "$work/plain.tar.gz" > /dev/null; igzip_s=$(elapsed "$t0")
  rt=$(echo "$tar_s / $pkg" | bc -l); ri=$(echo "$igzip_s / $pkg" | bc -l)
  ratios_tar+=("$rt"); ratios_igzip+=("$ri")
  printf '| %d | %.3f | %.3f | %.3f | %.2f | %.2f |\n' "$r" "$pkg" "$tar_s" "$igzip_s" "$rt" "$ri"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
printf '\nmedian tar / getPackage: %.2f (goal >= 2); median igzip / getPackage: %.2f (goal >= 0.45)\n' \
  "$(median "${ratios_tar[@]}")" "$(median "${ratios_igzip[@]}")"
rm -rf "$work/tar" "$work/plain.tar.gz" "$work/srv/pkg.tar.gz.enc"*

echo
echo "| Payload (MiB) | served (MiB) | idle RSS (KiB) | peak RSS (KiB) | peak - idle (MiB) |"
echo "|---|---|---|---|---|"
for m in $memory_mibs; do
  make_payload "$work/payload-$m" "$m"
  make_package "$work/payload-$m" "$work/plain-$m.tar.gz" "mem-$m.tar.gz.enc"
  rm -rf "$work/payload-$m" "$work/plain-$m.tar.gz"
  line=$(run_bench "mem-$m.tar.gz.enc")
  idle=$(echo "$line" | field idle_rss_kib); peak=$(echo "$line" | field peak_rss_kib)
  printf '| %d | %d | %d | %d | %.1f |\n' "$m" "$(du -m --apparent-size "$work/srv/mem-$m.tar.gz.enc" | cut -f1)" \
    "$idle" "$peak" "$(echo "($peak - $idle) / 1024" | bc -l)"
  rm -f "$work/srv/mem-$m.tar.gz.enc"*
done
