#!/usr/bin/env bash
# Installs everything that building and testing runtarn needs on Debian 12.
# Safe to run again: it only asks apt for packages that are missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libcurl4-openssl-dev libssl-dev libarchive-dev libfyaml-dev nlohmann-json3-dev
  libfmt-dev libisal-dev zlib1g-dev libgtest-dev libgmock-dev
  # The end-to-end tests run the launcher in namespaces and fake daemons.
  iproute2 util-linux openssl ca-certificates procps python3
  # The package check builds the .deb, verifies its unit, lints its manual page
  # and the package itself, and checks the launcher's hardening (hardening-check
  # is in devscripts; neither check needs what devscripts or lintian recommend).
  dpkg-dev systemd man-db mandoc devscripts lintian
  # The fuzz targets: clang with libFuzzer and the sanitizer runtimes, and the
  # symbolizer that puts file and line into their reports.
  clang-16 libclang-rt-16-dev llvm-16
)

# The container check boots systemd with systemd-nspawn (systemd-container,
# asked for below in the version of the installed systemd).
packages+=(systemd-container)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# systemd-container must match systemd exactly; asked for by name alone, apt
# would upgrade the machine's systemd to the newest point release with it.
systemd_version=$(dpkg-query -W -f='${Version}' systemd 2>/dev/null || true)
for i in "${!missing[@]}"; do
  if [ "${missing[$i]}" = systemd-container ] && [ -n "$systemd_version" ]; then
    missing[$i]="systemd-container=$systemd_version"
  fi
done
if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: missing ${missing[*]}; run this script as root (su -c ...) to install them" >&2
    exit 1
  fi
  sudo=(sudo)
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
