#!/usr/bin/env bash
# Makes the console's pictures under docs/ (the README shows them): builds,
# then runs the end-to-end session (two real services in network
# namespaces of its own, the console on Xvfb) with TRV_SCREENSHOTS set, so
# that it saves each picture as PNG on the way. Needs root (namespaces) and
# the test packages (bash scripts/deps.sh --test).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
mkdir -p docs
TRV_SCREENSHOTS=$(pwd)/docs build/tests/trv_endtoend_tests
ls -l docs/*.png
