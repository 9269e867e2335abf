#!/usr/bin/env bash
# The whole service under load, measured on its own: TrvCore in network
# namespaces of its own, with a month of rows in its database, probing its
# peers every 10 s, pinned to half of the machine's CPUs, while keep-alive
# consoles on the other half read its replies without parsing them.
# LoadBench first checks every command's reply in full, then runs the two
# goals: one console asking for the month's rows (XmlGetPeriodData) over and
# over (p50, p99), and 50 consoles sending a console's mix without pauses,
# one request in five a month, for a while (default 180 s; replies per
# second and latencies in steady state, after a ramp-up of a tenth). It
# prints the service's resident memory when idle, under load (start,
# middle, end) and 60 s after the consoles have gone, its CPU time per reply
# and the probe batches it made and stored, and exits with 1 when a reply
# failed its check, a batch was lost or stored twice, or the memory 60 s
# after the consoles have gone stays more than 2 MiB above idle.
#
# Usage: bench/load_service.sh [seconds] [build folder] [clients]   (root)
# Nothing leaves the namespaces: the configuration names only their
# addresses.
set -euo pipefail

DURATION=${1:-180}
BUILD=${2:-$(cd "$(dirname "$0")/.." && pwd)/build}
CLIENTS=${3:-50}

[[ $EUID -eq 0 ]] || { echo "needs root to create network namespaces" >&2; exit 1; }
for Program in bench/LoadBench Core/TrvCore; do
  [[ -x $BUILD/$Program ]] || { echo "no $BUILD/$Program; build it first" >&2; exit 1; }
done
exec "$BUILD/bench/LoadBench" "$DURATION" "$CLIENTS" "$BUILD/Core/TrvCore"
