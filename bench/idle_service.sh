#!/usr/bin/env bash
# The idle service: runs TrvCore in a network namespace of its own, its six
# probe targets on a peer namespace whose kernel answers, at a probe interval
# of 10 seconds and with speed tests off, for a while (default 180 s), and
# prints its resident memory (VmRSS, and Pss with private dirty pages) at the
# start and at the end, the CPU time it used meanwhile (utime + stime, and the
# scheduler's own count), the probe batches it stored and how long it took to
# stop. Between the two, and apart from the CPU window (tracing stops every
# thread at each system call), strace counts the system calls that touch the
# storage for a while (default 60 s): fdatasync and fsync, openat, unlink,
# pwrite, each per minute. Then runs ProbeBatchBench, the cost of one probe
# batch with its database work, when it is built.
#
# Usage: bench/idle_service.sh [seconds] [build folder] [strace seconds]
#        (root: namespaces; strace seconds 0 leaves the count out)
# Nothing leaves the two namespaces: the configuration names only their
# addresses (the speed-test and mail addresses are the service's loopback).
set -euo pipefail

DURATION=${1:-180}
BUILD=${2:-$(cd "$(dirname "$0")/.." && pwd)/build}
TRACE_SECONDS=${3:-60}
TRVCORE=$BUILD/Core/TrvCore
INTERVAL=10

[[ $EUID -eq 0 ]] || { echo "needs root to create network namespaces" >&2; exit 1; }
[[ -x $TRVCORE ]] || { echo "no $TRVCORE; build TrvCore first" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "needs the sqlite3 program" >&2; exit 1; }

NS=trvidle$$s
PEER=trvidle$$p
DEV=tvidle$$
WORK=$(mktemp -d)
PID=

. "$(dirname "$0")/service_files.sh"
cleanup() { clean_up_service "$PID" "$WORK" "$NS" "$PEER"; }
trap cleanup EXIT

# Two namespaces joined by one veth pair; the peer end carries the three
# IPv4 and the three IPv6 targets.
ip netns add "$NS"
ip netns add "$PEER"
ip -n "$NS" link set dev lo up
ip -n "$PEER" link set dev lo up
ip -n "$NS" link add "${DEV}a" type veth peer name "${DEV}b" netns "$PEER"
ip -n "$NS" addr add 10.77.0.1/29 dev "${DEV}a"
ip -n "$NS" addr add fd00:77::1/64 dev "${DEV}a" nodad
for I in 2 3 4; do
  ip -n "$PEER" addr add 10.77.0.$I/29 dev "${DEV}b"
  ip -n "$PEER" addr add fd00:77::$I/64 dev "${DEV}b" nodad
done
ip -n "$NS" link set dev "${DEV}a" up
ip -n "$PEER" link set dev "${DEV}b" up
for _ in $(seq 100); do
  ip -n "$NS" -o link show dev "${DEV}a" | grep -q LOWER_UP && break
  sleep 0.05
done

# The probe interval, and speed tests off.
write_service_files "$WORK" 10.77.0.2,10.77.0.3,10.77.0.4 fd00:77::2,fd00:77::3,fd00:77::4 \
  "('uptime.interval', $INTERVAL), ('speed.enabled', 0)"
CONFIG=$WORK/TrvService.conf
DB=$WORK/data/Brenmoor/Tarvole/Tarvole.DB

query() { sqlite3 -cmd ".timeout 10000" "$DB" "$1"; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$PID/status"; }
# Proportional and private dirty resident memory, in kB.
smaps_kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$PID/smaps_rollup"; }
cpu_ticks() { sed 's/.*) //' "/proc/$PID/stat" | awk '{ print $12 + $13 }'; }
# The scheduler's own count of time on a CPU, in ns, over every thread: utime
# and stime are sampled at each clock tick, which overcharges a thread that
# wakes on a timer for a few microseconds.
run_ns() { cat /proc/"$PID"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%.0f", n }'; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

TRV_CONFIG=$CONFIG TRV_DATA_DIR=$WORK/data ip netns exec "$NS" "$TRVCORE" &
PID=$!
for _ in $(seq 100); do
  [[ $(query "SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT = 'Tarvole has started'" 2>/dev/null) == 1 ]] && break
  kill -0 "$PID" 2>/dev/null || { echo "TrvCore ended at start" >&2; exit 1; }
  sleep 0.1
done

HZ=$(getconf CLK_TCK)
RSS_START=$(rss_kb)
PSS_START=$(smaps_kb Pss)
DIRTY_START=$(smaps_kb Private_Dirty)
CPU_START=$(cpu_ticks)
RUN_START=$(run_ns)
T_START=$(now_ms)
sleep "$DURATION"
RSS_END=$(rss_kb)
PSS_END=$(smaps_kb Pss)
DIRTY_END=$(smaps_kb Private_Dirty)
CPU_END=$(cpu_ticks)
RUN_END=$(run_ns)
T_END=$(now_ms)

# Storage system calls over every thread; strace -c prints its table when
# interrupted.
TRACE=$WORK/strace.txt
if [[ $TRACE_SECONDS -gt 0 ]] && command -v strace >/dev/null; then
  strace -f -c -p "$PID" -o "$TRACE" \
    -e trace=fdatasync,fsync,openat,unlink,unlinkat,pwrite64 2>/dev/null &
  TRACER=$!
  sleep "$TRACE_SECONDS"
  kill -INT "$TRACER"
  wait "$TRACER" || true
fi
syscalls() {
  [[ -s $TRACE ]] || { echo "  storage system calls: not counted (no strace)"; return; }
  awk -v secs="$TRACE_SECONDS" '
    $NF ~ /^(fdatasync|fsync|openat|unlink|unlinkat|pwrite64)$/ {
      calls[$NF] = $4 }
    END {
      printf "  storage system calls over %d s, per minute:", secs
      split("fdatasync fsync openat unlink unlinkat pwrite64", names, " ")
      for (i = 1; i <= 6; ++i)
        printf " %s %.1f", names[i], 60 * calls[names[i]] / secs
      printf "\n"
    }' "$TRACE"
}

STOP_FROM=$(now_ms)
kill -TERM "$PID"
STATUS=0
wait "$PID" || STATUS=$?
STOP_MS=$(( $(now_ms) - STOP_FROM ))
PID=

BATCHES=$(query "SELECT SUM(PING_COUNT) + SUM(LOST_COUNT) FROM UPTIME")
LOST=$(query "SELECT SUM(LOST_COUNT) FROM UPTIME")
awk -v wall="$(( T_END - T_START ))" -v ticks="$(( CPU_END - CPU_START ))" -v hz="$HZ" \
    -v run="$(( RUN_END - RUN_START ))" \
    -v rss0="$RSS_START" -v rss1="$RSS_END" -v pss0="$PSS_START" -v pss1="$PSS_END" \
    -v dirty0="$DIRTY_START" -v dirty1="$DIRTY_END" -v batches="$BATCHES" -v lost="$LOST" \
    -v interval="$INTERVAL" -v stop="$STOP_MS" -v status="$STATUS" 'BEGIN {
  secs = wall / 1000; cpu = ticks / hz
  printf "idle TrvCore, probe interval %d s, speed tests off, %.0f s measured\n", interval, secs
  printf "  VmRSS: %d kB at start, %d kB at end\n", rss0, rss1
  printf "  Pss: %d kB at start, %d kB at end; private dirty: %d kB, %d kB\n", pss0, pss1, dirty0, dirty1
  printf "  CPU time (utime + stime): %.2f s (%.3f%% of one core, %.1f ms per minute)\n", cpu, 100 * cpu / secs, 60000 * cpu / secs
  printf "  run time (schedstat): %.1f ms (%.1f ms per minute)\n", run / 1e6, 60 * run / 1e6 / secs
  printf "  probe batches stored: %d (%d lost)\n", batches, lost
  printf "  stop after SIGTERM: %d ms, exit status %d\n", stop, status
}'
syscalls

if [[ -x $BUILD/bench/ProbeBatchBench ]]; then
  "$BUILD/bench/ProbeBatchBench" 3
fi
