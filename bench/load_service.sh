#!/usr/bin/env bash
# The whole service under load: TrvCore in network namespaces of its own,
# with a month of rows in its database, probing its peers every second,
# while 50 keep-alive consoles send a mix of commands (session set-up,
# status, period summary, a month's XmlGetPeriodData, alert rules) without
# pauses for a while (default 180 s). LoadBench prints the throughput and
# latencies, the service's resident memory when idle, under load (start,
# middle, end) and after the consoles have gone, its CPU time per request and
# the probe batches it made and stored, and exits with 1 when a reply failed
# its check, a batch was lost or stored twice, or the memory after the
# consoles have gone stays more than 2 MiB above idle.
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
exec "$BUILD/bench/LoadBench" "$DURATION" "$CLIENTS" 0 "$BUILD/Core/TrvCore"
