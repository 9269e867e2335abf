#!/usr/bin/env bash
# Strangers retaking every connection slot: TrvCore in network namespaces
# of its own, with its default request time-outs, while stranger hosts of
# this side hold connections that never deliver a request and open each
# again as soon as the service closes it (50 IPv4 addresses x 100, and 33
# IPv6 addresses of one /64 x 128), and a console on another address opens
# a new connection every 3 s and sends a command. SlotHoldersBench prints
# the console's latencies, how often the strangers retook a connection, and
# the service's connections, threads, memory and CPU time meanwhile, and
# exits with 1 when a console command failed or took 2 s or more.
#
# Usage: bench/slot_holders.sh [build folder] [seconds (60)]   (root)
# Nothing leaves the namespaces: the configuration names only their
# addresses.
set -euo pipefail

BUILD=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
SECONDS_RUN=${2:-60}

[[ $EUID -eq 0 ]] || { echo "needs root to create network namespaces" >&2; exit 1; }
for Program in bench/SlotHoldersBench Core/TrvCore; do
  [[ -x $BUILD/$Program ]] || { echo "no $BUILD/$Program; build it first" >&2; exit 1; }
done
exec "$BUILD/bench/SlotHoldersBench" "$SECONDS_RUN" "$BUILD/Core/TrvCore"
