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

# The tests' Prometheus server and promtool: the two programs of Debian's
# prometheus package, unpacked into this folder instead of installed, so that
# no daemon starts, no system user or configuration is made and nothing of
# it runs outside a test. The tests look for them here (CMake's
# TRV_PROMETHEUS_DIR).
prometheus_dir=/opt/tarvole-test/prometheus

wanted=("${build_packages[@]}")
with_prometheus=0
case "${1:-}" in
--test)
  wanted+=("${test_packages[@]}" "${i386_packages[@]}")
  with_prometheus=1
  ;;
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

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

# Unpacks prometheus and promtool into $prometheus_dir unless both are there.
unpack_prometheus() {
  [ -x "$prometheus_dir/prometheus" ] && [ -x "$prometheus_dir/promtool" ] && return 0
  echo "Unpacking prometheus and promtool into $prometheus_dir"
  local work
  work=$(mktemp -d)
  # apt-get download fetches as its own user where it may write.
  chmod 0777 "$work"
  if ! (cd "$work" && apt-get download -qq prometheus); then
    "${as_root[@]}" apt-get update -qq
    (cd "$work" && apt-get download -qq prometheus) || { rm -rf "$work"; return 1; }
  fi
  dpkg-deb -x "$work"/prometheus_*.deb "$work/root"
  "${as_root[@]}" install -D -m 0755 "$work/root/usr/bin/prometheus" "$prometheus_dir/prometheus"
  "${as_root[@]}" install -D -m 0755 "$work/root/usr/bin/promtool" "$prometheus_dir/promtool"
  rm -rf "$work"
}

find_missing
if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}"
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
fi
if [ "$with_prometheus" -eq 1 ]; then
  unpack_prometheus || { echo "Could not unpack Debian's prometheus package" >&2; exit 1; }
fi
