#!/usr/bin/env bash
# The console watching ten services: ten TrvCore programs, each in a network
# namespace of its own (probing its own loopback every 10 s, speed tests
# off), joined with the console's namespace by one bridge; the console
# TrvGUI, its window open (Qt's offscreen platform unless TRV_BENCH_QPA names
# another), on a fresh configuration that lists the ten services to connect
# to at start. After a warm-up of 20 s it measures for a while (default 10
# minutes) the console's resident memory (VmRSS, sampled every 5 s: start,
# highest, end) and the CPU time it used (utime + stime, and the scheduler's
# own count), and counts the console's open connections to the services.
# Goal: under 60 MiB and under 1 % of one core; each gives a verdict line
# ("goal ...: met" or "NOT met") and a missed one the exit status 1.
#
# Usage: bench/console_watch.sh [minutes] [build folder]   (root: namespaces)
# The minutes may be a fraction (0.5); TRV_BENCH_CONSOLE_MINUTES gives them
# too. Nothing leaves the namespaces: the services' probe targets, speed-test
# and mail addresses are their own loopback addresses.
set -euo pipefail

MINUTES=${1:-${TRV_BENCH_CONSOLE_MINUTES:-10}}
BUILD=${2:-$(cd "$(dirname "$0")/.." && pwd)/build}
TRVCORE=$BUILD/Core/TrvCore
TRVGUI=$BUILD/GUI/TrvGUI
SERVICES=10
WARMUP=20

[[ $EUID -eq 0 ]] || { echo "needs root to create network namespaces" >&2; exit 1; }
[[ -x $TRVCORE ]] || { echo "no $TRVCORE; build first" >&2; exit 1; }
[[ -x $TRVGUI ]] || { echo "no $TRVGUI; build first" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "needs the sqlite3 program" >&2; exit 1; }
DURATION=$(awk -v m="$MINUTES" 'BEGIN { printf "%d", m * 60 }')

TAG=trvcw$$
HUB=${TAG}h
CONSOLE=${TAG}c
WORK=$(mktemp -d)
PIDS=()
GUI=

cleanup() {
  # SIGTERM, then the wait (each program ends within seconds).
  for P in $GUI "${PIDS[@]}"; do kill -TERM "$P" 2>/dev/null || true; done
  for P in $GUI "${PIDS[@]}"; do wait "$P" 2>/dev/null || true; done
  for I in $(seq 0 $SERVICES); do ip netns del "${TAG}s$I" 2>/dev/null || true; done
  ip netns del "$CONSOLE" 2>/dev/null || true
  ip netns del "$HUB" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The bridge, and a port on it for a namespace with an address of 10.78.0.0/24.
ip netns add "$HUB"
ip -n "$HUB" link add br0 type bridge forward_delay 0
ip -n "$HUB" link set dev br0 up
attach() { # namespace, host number
  ip netns add "$1"
  ip -n "$1" link set dev lo up
  ip -n "$HUB" link add "p$2" type veth peer name eth0 netns "$1"
  ip -n "$HUB" link set dev "p$2" master br0 up
  ip -n "$1" addr add "10.78.0.$2/24" dev eth0
  ip -n "$1" link set dev eth0 up
}
attach "$CONSOLE" 1

# The services, each with its data folder and configuration; the console's
# configuration lists them.
. "$(dirname "$0")/service_files.sh"
CONF=$WORK/config/Brenmoor/Tarvole.conf
mkdir -p "$(dirname "$CONF")"
{
  echo "[Auto]"
  echo "Count=$SERVICES"
} >"$CONF"
for I in $(seq 1 $SERVICES); do
  NS=${TAG}s$I
  attach "$NS" $((10 + I))
  DIR=$WORK/s$I
  write_service_files "$DIR" 127.0.0.1,127.0.0.2,127.0.0.3 ::1,::1,::1 \
    "('uptime.interval', 10), ('speed.enabled', 0), ('access.password', 'pw$I')"
  TRV_CONFIG=$DIR/TrvService.conf TRV_DATA_DIR=$DIR/data ip netns exec "$NS" "$TRVCORE" 2>"$DIR/errors" &
  PIDS+=($!)
  # The password's Base64 form, as the console stores it.
  {
    echo "Name$((I - 1))=10.78.0.$((10 + I))"
    echo "Nick$((I - 1))=service-$I"
    echo "Pass$((I - 1))=$(printf 'pw%d' "$I" | base64)"
  } >>"$CONF"
done
for I in $(seq 1 $SERVICES); do
  DB=$WORK/s$I/data/Brenmoor/Tarvole/Tarvole.DB
  for _ in $(seq 200); do
    [[ $(sqlite3 -cmd ".timeout 5000" "$DB" "SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT = 'Tarvole has started'" 2>/dev/null) == 1 ]] && break
    sleep 0.1
  done
done

XDG_CONFIG_HOME=$WORK/config XDG_RUNTIME_DIR=$WORK QT_QPA_PLATFORM=${TRV_BENCH_QPA:-offscreen} \
  ip netns exec "$CONSOLE" "$TRVGUI" >"$WORK/gui.log" 2>&1 &
GUI=$!
sleep "$WARMUP"
kill -0 "$GUI" 2>/dev/null || { echo "TrvGUI ended:" >&2; cat "$WORK/gui.log" >&2; exit 1; }
# ip netns exec ends in an exec of the program: the same process.

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$GUI/status"; }
cpu_ticks() { sed 's/.*) //' "/proc/$GUI/stat" | awk '{ print $12 + $13 }'; }
run_ns() { cat /proc/"$GUI"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%.0f", n }'; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
connections() {
  ip netns exec "$CONSOLE" ss -Htn state established '( dport = :8703 )' | wc -l
}

HZ=$(getconf CLK_TCK)
STATUS=0
RSS_START=$(rss_kb)
RSS_MAX=$RSS_START
CPU_START=$(cpu_ticks)
RUN_START=$(run_ns)
T_START=$(now_ms)
CONN_START=$(connections)
END=$((SECONDS + DURATION))
while ((SECONDS < END)); do
  sleep 5
  R=$(rss_kb)
  ((R > RSS_MAX)) && RSS_MAX=$R
done
RSS_END=$(rss_kb)
CPU_END=$(cpu_ticks)
RUN_END=$(run_ns)
T_END=$(now_ms)
CONN_END=$(connections)
THREADS=$(ls /proc/"$GUI"/task | wc -l)

awk -v wall="$((T_END - T_START))" -v ticks="$((CPU_END - CPU_START))" -v hz="$HZ" \
  -v run="$((RUN_END - RUN_START))" -v rss0="$RSS_START" -v rssmax="$RSS_MAX" -v rss1="$RSS_END" \
  -v services="$SERVICES" -v c0="$CONN_START" -v c1="$CONN_END" -v threads="$THREADS" 'BEGIN {
  secs = wall / 1000; cpu = ticks / hz
  printf "TrvGUI watching %d services, window open, %.0f s measured after %s s of warm-up\n", services, secs, '"$WARMUP"'
  printf "  console VmRSS: %.1f MiB at start, %.1f MiB highest, %.1f MiB at end\n", rss0 / 1024, rssmax / 1024, rss1 / 1024
  printf "  console CPU time (utime + stime): %.2f s = %.3f%% of one core\n", cpu, 100 * cpu / secs
  printf "  console run time (schedstat): %.1f ms = %.3f%% of one core\n", run / 1e6, 100 * run / 1e9 / secs
  printf "  console threads: %d; connections to services: %d at start, %d at end\n", threads, c0, c1
  met1 = rssmax < 60 * 1024; met2 = 100 * cpu / secs < 1
  printf "goal console under 60 MiB (highest %.1f MiB): %s\n", rssmax / 1024, met1 ? "met" : "NOT met"
  printf "goal console under 1 %% of one core (%.3f %%): %s\n", 100 * cpu / secs, met2 ? "met" : "NOT met"
  exit !(met1 && met2)
}' || STATUS=1
for I in $(seq 1 $SERVICES); do
  kill -0 "${PIDS[$((I - 1))]}" 2>/dev/null || echo "  service $I ended early: $(cat "$WORK/s$I/errors")"
done
exit "$STATUS"
