#!/usr/bin/env bash
# Strangers holding connections: TrvCore in network namespaces of its own,
# with its default request time-outs, while this side holds 1,000 (or the
# given number of) connections that never deliver a request, from ten
# addresses of its own (half silent, half trickling a header), one more
# address tries to take more than it may hold, and a console on another
# address sends its commands. IdleConnectionsBench prints the connections
# the service holds, its memory and threads, the console's latencies
# meanwhile, what the one address got and how long the service took to
# close the held connections, and exits with 1 when a console command
# failed or took a second or more, or a bound did not hold.
#
# Usage: bench/idle_connections.sh [build folder] [connections]   (root)
# Nothing leaves the namespaces: the configuration names only their
# addresses.
set -euo pipefail

BUILD=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
CONNECTIONS=${2:-1000}

[[ $EUID -eq 0 ]] || { echo "needs root to create network namespaces" >&2; exit 1; }
for Program in bench/IdleConnectionsBench Core/TrvCore; do
  [[ -x $BUILD/$Program ]] || { echo "no $BUILD/$Program; build it first" >&2; exit 1; }
done
exec "$BUILD/bench/IdleConnectionsBench" "$CONNECTIONS" "$BUILD/Core/TrvCore"
