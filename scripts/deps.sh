#!/usr/bin/env bash
# Installs the Debian packages that building (with --test, testing both word
# widths; with --bench, testing and the benchmarks) needs, when any of them
# is missing. Runs as root, or through sudo.
set -euo pipefail

build_packages=(build-essential cmake ninja-build pkg-config ca-certificates
  libsqlite3-dev libpugixml-dev nlohmann-json3-dev libmicrohttpd-dev
  libcurl4-gnutls-dev qt6-base-dev qt6-charts-dev
  libqt6opengl6-dev)
test_packages=(libgtest-dev libgmock-dev python3 python3-aiosmtpd openssl
  iproute2 xvfb sqlite3 procps tzdata)
# The speed-test bench's reference on the same links.
bench_packages=(iperf3)
# The 32-bit tree that the tests build too (scripts/build32.sh); its service
# loads the OpenSSL libcurl (libcurl4:i386), whose x86 code makes HTTPS cheap.
i386_packages=(gcc-multilib g++-multilib libsqlite3-dev:i386 libpugixml-dev:i386
  libmicrohttpd-dev:i386 libcurl4-gnutls-dev:i386 libcurl4:i386 qt6-base-dev:i386
  qt6-charts-dev:i386 libqt6opengl6-dev:i386 libgtest-dev:i386 libgmock-dev:i386)

wanted=("${build_packages[@]}")
case "${1:-}" in
--test) wanted+=("${test_packages[@]}" "${i386_packages[@]}") ;;
--bench) wanted+=("${test_packages[@]}" "${bench_packages[@]}") ;;
esac

# Every name above must be a real package, not a name that another package
# only provides: dpkg never reports such a name installed, so every run
# would install again.
find_missing() {
  missing=()
  for p in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
}

find_missing
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
if [[ " ${missing[*]}" == *:i386* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${as_root[@]}" dpkg --add-architecture i386
fi
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
find_missing
if [ ${#missing[@]} -ne 0 ]; then
  echo "Still not installed after apt-get install: ${missing[*]}" >&2
  exit 1
fi
