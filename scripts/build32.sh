#!/usr/bin/env bash
# Configures and builds the 32-bit (x86) tree into build32/ (Release with
# debug info, no benchmarks) with gcc -m32 against Debian's i386 packages
# (scripts/deps.sh --test installs them). Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build32 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/i386.cmake" -DTRV_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build build32 -j "$(nproc)"
