#!/usr/bin/env bash
# What a speed test costs the 64-bit and the 32-bit service in the same run:
# TrvCore of each build in turn runs its speed test (the first one, a minute
# after its start) against the tests' HTTPS peer (tests/support/peers/
# speed_peer.py) behind a router that limits each direction with tc's token
# bucket filter to 1000 Mbit/s (or the rate given), 1500-byte frames. While
# the test runs, the CPU time of the service and of the child process that
# makes its transfer (utime + stime, and cutime + cstime once reaped, from
# /proc/PID/stat)
# and the bytes its link received and sent (/proc/PID/net/dev: the service
# is alone in its namespace) are sampled five times a second; a sample
# interval in which the link received at least four times what it sent
# belongs to the download, one in which it sent four times what it received
# to the upload. Prints per run the libcurl and TLS
# library the transfer process mapped, the gigabytes each direction moved, the CPU
# seconds per gigabyte and the stored average rates; then per build the
# mean download CPU per gigabyte and the 32-bit build's as a multiple of the
# 64-bit build's (goal: at most 1.5). Exits with 1 when a test failed or
# the goal was missed.
#
# Usage: bench/speed_widths.sh [rounds (2)] [rate Mbit/s (1000)]
#                              [64-bit build folder] [32-bit build folder]   (root)
# A round runs the 64-bit service, then the 32-bit one; each takes about
# 80 s. Nothing leaves the three namespaces: the service probes its own
# loopback, and the speed-test address is the peer's in its namespace.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROUNDS=${1:-2}
RATE=${2:-1000}
BUILD64=${3:-$HERE/../build}
BUILD32=${4:-$HERE/../build32}
GOAL=1.5

[[ $EUID -eq 0 ]] || { echo "needs root to create network namespaces" >&2; exit 1; }
for B in "$BUILD64" "$BUILD32"; do
  [[ -x $B/Core/TrvCore ]] || { echo "no $B/Core/TrvCore; build it first" >&2; exit 1; }
done
command -v sqlite3 >/dev/null || { echo "needs the sqlite3 program" >&2; exit 1; }

NS=trvsw$$c
ROUTER=trvsw$$r
PEER=trvsw$$p
DEV=tsw$$
WORK=$(mktemp -d)
PID=
PEER_PID=
. "$HERE/service_files.sh"
cleanup() {
  [[ -n $PEER_PID ]] && kill "$PEER_PID" 2>/dev/null
  clean_up_service "$PID" "$WORK" "$NS" "$ROUTER" "$PEER"
}
trap cleanup EXIT

# service --- router --- peer; the router's egress on each link is the
# bottleneck of that direction.
for N in "$NS" "$ROUTER" "$PEER"; do
  ip netns add "$N"
  ip -n "$N" link set dev lo up
done
ip -n "$NS" link add "${DEV}s" type veth peer name "${DEV}a" netns "$ROUTER"
ip -n "$PEER" link add "${DEV}p" type veth peer name "${DEV}b" netns "$ROUTER"
ip -n "$NS" addr add 10.79.1.1/24 dev "${DEV}s"
ip -n "$ROUTER" addr add 10.79.1.2/24 dev "${DEV}a"
ip -n "$ROUTER" addr add 10.79.2.2/24 dev "${DEV}b"
ip -n "$PEER" addr add 10.79.2.1/24 dev "${DEV}p"
ip -n "$NS" link set dev "${DEV}s" up
ip -n "$ROUTER" link set dev "${DEV}a" up
ip -n "$ROUTER" link set dev "${DEV}b" up
ip -n "$PEER" link set dev "${DEV}p" up
ip -n "$NS" route add default via 10.79.1.2
ip -n "$PEER" route add default via 10.79.2.2
ip netns exec "$ROUTER" sysctl -qw net.ipv4.ip_forward=1
# 50 ms of traffic in the bucket and a queue of 100 ms, as the speed-test
# accuracy bench limits its links.
BUCKET=$(( RATE * 1000000 / 8 / 20 > 32768 ? RATE * 1000000 / 8 / 20 : 32768 ))
for D in "${DEV}a" "${DEV}b"; do
  ip netns exec "$ROUTER" tc qdisc add dev "$D" root tbf rate "${RATE}mbit" burst "${BUCKET}b" latency 100ms
done

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=speed-peer -addext "subjectAltName=IP:10.79.2.1" \
  -keyout "$WORK/peer.key" -out "$WORK/peer.crt" 2>/dev/null
ip netns exec "$PEER" /usr/bin/python3 "$HERE/../tests/support/peers/speed_peer.py" \
  --cert "$WORK/peer.crt" --key "$WORK/peer.key" --address 10.79.2.1 --port 443 \
  --log "$WORK/peer.log" --ready "$WORK/peer.ready" &
PEER_PID=$!
for _ in $(seq 100); do
  [[ -f $WORK/peer.ready ]] && break
  sleep 0.1
done
[[ -f $WORK/peer.ready ]] || { echo "the speed-test peer did not start" >&2; exit 1; }

HZ=$(getconf CLK_TCK)
FAILED=0
RESULTS=$WORK/results.txt
: >"$RESULTS"

# One speed test of the TrvCore of build folder $2, labelled $1: appends
# "label download-GB download-CPU-s upload-GB upload-CPU-s" to $RESULTS.
measure() {
  local Label=$1 Build=$2 Run=$WORK/run$3
  write_service_files "$Run" 127.0.0.1,127.0.0.2,127.0.0.3 ::1,::1,::1 \
    "('uptime.interval', 10), ('speed.enabled', 1), ('speed.interval', 1)"
  sed -i "s|^Url=.*|Url=https://10.79.2.1/\nCAFile=$WORK/peer.crt|" "$Run/TrvService.conf"
  local Db=$Run/data/Brenmoor/Tarvole/Tarvole.DB Samples=$Run/samples.txt
  TRV_CONFIG=$Run/TrvService.conf TRV_DATA_DIR=$Run/data ip netns exec "$NS" "$Build/Core/TrvCore" &
  PID=$!
  # "ticks received sent" five times a second until the test has stored its
  # result (a failed test stores nothing: four minutes at most).
  local I=0 Done=0 Stat CStat Line Name C R=0 W=0 Curl= Tls=
  : >"$Samples"
  while [[ $Done -eq 0 && $I -lt 1200 ]]; do
    kill -0 "$PID" 2>/dev/null || { echo "$Label: TrvCore ended" >&2; FAILED=1; PID=; return; }
    read -r -a Stat <"/proc/$PID/stat"
    # "  name:received ... sent ...", where a long count may touch the colon.
    while IFS= read -r Line; do
      read -r Name C[0] C[1] C[2] C[3] C[4] C[5] C[6] C[7] C[8] _ <<<"${Line/:/ }"
      [[ $Name == "${DEV}s" ]] && { R=${C[0]}; W=${C[8]}; }
    done <"/proc/$PID/net/dev"
    # The transfer runs in a child process of the service: its CPU counts
    # while it runs (its own utime + stime) and once reaped (the service's
    # cutime + cstime).
    local Cpu=$((Stat[13] + Stat[14] + Stat[15] + Stat[16])) Child
    for Child in $(cat /proc/"$PID"/task/*/children 2>/dev/null); do
      read -r -a CStat <"/proc/$Child/stat" 2>/dev/null || continue
      Cpu=$((Cpu + CStat[13] + CStat[14]))
      [[ -n $Curl ]] || Curl=$(grep -o '/[^ ]*/libcurl[^ ]*' "/proc/$Child/maps" 2>/dev/null | sort -u | sed 's|.*/||' | tr '\n' ' ')
      [[ -n $Tls ]] || Tls=$(grep -oE '/[^ ]*/lib(gnutls|ssl)\.so[^ ]*' "/proc/$Child/maps" 2>/dev/null | sort -u | sed 's|.*/||' | tr '\n' ' ')
    done
    echo "$Cpu $R $W" >>"$Samples"
    if (( I % 5 == 0 )); then
      [[ $(sqlite3 -cmd ".timeout 2000" "$Db" \
           "SELECT COUNT(*) FROM SPEED" 2>/dev/null) == 1 ]] && Done=1
    fi
    I=$((I + 1))
    sleep 0.2
  done
  kill -TERM "$PID"
  wait "$PID" || true
  PID=
  local Speed
  Speed=$(sqlite3 "$Db" "SELECT AVG_IN, AVG_OUT FROM SPEED LIMIT 1")
  if [[ -z $Speed ]]; then
    echo "$Label: the speed test stored no result" >&2
    FAILED=1
    return
  fi
  awk -v label="$Label" -v hz="$HZ" -v speed="$Speed" -v curl="$Curl" -v tls="$Tls" -v out="$RESULTS" '
    NR > 1 {
      dt = $1 - t; dr = $2 - r; dw = $3 - w
      if (dr > 1e6 && dr >= 4 * dw) { downCpu += dt; downBytes += dr }
      if (dw > 1e6 && dw >= 4 * dr) { upCpu += dt; upBytes += dw }
    }
    { t = $1; r = $2; w = $3 }
    END {
      split(speed, s, "|")
      printf "%s: %s(%s)\n", label, curl, tls
      printf "  download %.2f GB, %.2f CPU s, %.2f CPU s per GB, stored average %.0f Mbit/s\n",
             downBytes / 1e9, downCpu / hz, downBytes ? downCpu / hz / (downBytes / 1e9) : 0, s[1] * 8 / 1e6
      printf "  upload   %.2f GB, %.2f CPU s, %.2f CPU s per GB, stored average %.0f Mbit/s\n",
             upBytes / 1e9, upCpu / hz, upBytes ? upCpu / hz / (upBytes / 1e9) : 0, s[2] * 8 / 1e6
      printf "%s %f %f %f %f\n", label, downBytes / 1e9, downCpu / hz, upBytes / 1e9, upCpu / hz >> out
    }' "$Samples"
}

echo "speed tests of the 64-bit and the 32-bit TrvCore at $RATE Mbit/s, $ROUNDS round(s)"
for Round in $(seq "$ROUNDS"); do
  measure 64-bit "$BUILD64" "${Round}a"
  measure 32-bit "$BUILD32" "${Round}b"
done

awk -v goal="$GOAL" '
  { gb[$1] += $2; cpu[$1] += $3; ugb[$1] += $4; ucpu[$1] += $5 }
  END {
    for (w in gb)
      printf "%s: download %.2f CPU s per GB, upload %.2f CPU s per GB (all rounds)\n", w,
             gb[w] ? cpu[w] / gb[w] : 0, ugb[w] ? ucpu[w] / ugb[w] : 0
    if (!gb["64-bit"] || !gb["32-bit"]) exit 1
    ratio = (cpu["32-bit"] / gb["32-bit"]) / (cpu["64-bit"] / gb["64-bit"])
    printf "32-bit download CPU per GB: %.2f times the 64-bit build'\''s\n", ratio
    printf "goal 32-bit download CPU per GB at most %.1f times the 64-bit build'\''s (%.2f): %s\n",
           goal, ratio, ratio <= goal ? "met" : "NOT met"
    exit ratio <= goal ? 0 : 1
  }' "$RESULTS" || FAILED=1
exit "$FAILED"
