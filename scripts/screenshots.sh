#!/usr/bin/env bash
# Makes the console's pictures under docs/ (the README shows them).
#
# 1. The dialogs: the end-to-end session (two real services in network
#    namespaces of its own, the console on Xvfb) saves its pictures on the
#    way; the dialogs among them are kept (SKIP_SESSION=1 skips this).
# 2. The data views: two TrvCore services measure real lines, each in a
#    network namespace of this script's own behind a namespace that plays
#    its provider: echo responders (three IPv4 and three IPv6 addresses,
#    scripts/echo_responder.py) with a wandering delay and some loss behind
#    a rate-limited link (tc tbf), and an HTTPS speed-test peer behind the
#    same link. The
#    services probe every 10 s and run a speed test every SPEED_MINUTES
#    (5) for MEASURE_MINUTES (60); halfway, kitchen-pc's link is taken down
#    for OUTAGE_SECONDS (150). Their history before that (a speed test an
#    hour, the hours' ping sums and the outages since the first day of last
#    month) is written into the databases the services created
#    (scripts/history_rows.py). Then TrvGUI runs in a third namespace on
#    Xvfb with the xcb platform, connected to both, and a plugin of the
#    build (tests/EndToEnd/pictures) selects a device and period and saves
#    the window, the charts and the downtime list.
#
# No packet leaves the script's namespaces. Needs root and the test
# packages (bash scripts/deps.sh --test).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
MEASURE_MINUTES=${MEASURE_MINUTES:-60}
SPEED_MINUTES=${SPEED_MINUTES:-5}
OUTAGE_SECONDS=${OUTAGE_SECONDS:-150}
SKIP_SESSION=${SKIP_SESSION:-0}

bash scripts/build.sh
cmake --build build --target trv_picture_agent trv_endtoend_agent >/dev/null
mkdir -p docs

if [ "$SKIP_SESSION" != 1 ]; then
  Session=$(mktemp -d)
  TRV_SCREENSHOTS=$Session build/tests/trv_endtoend_tests
  for Name in connect-dialog device-settings alert-rule-editor alert-list preferences; do
    cp "$Session/$Name.png" docs/
  done
  rm -rf "$Session"
fi

P=trvshot$$
W=$(mktemp -d /tmp/trvshot.XXXXXX)
Pids=()
cleanup() {
  for Pid in "${Pids[@]}"; do kill "$Pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for Ns in con k kisp s sisp; do ip netns del "$P-$Ns" 2>/dev/null || true; done
  rm -rf "/etc/netns/$P-con" "$W"
}
trap cleanup EXIT
In() { local Ns=$1; shift; ip netns exec "$P-$Ns" "$@"; }
Started() { # database, count: true once the service has started more often
  /usr/bin/python3 -c 'import sqlite3,sys
try:
    n = sqlite3.connect(sys.argv[1]).execute(
        "SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT = ?", (sys.argv[3],)).fetchone()[0]
except sqlite3.Error:
    n = 0
sys.exit(0 if n > int(sys.argv[2]) else 1)' "$1" "$2" "Tarvole has started"
}

# --- The network -----------------------------------------------------------
for Ns in con k kisp s sisp; do
  ip netns add "$P-$Ns"
  In "$Ns" ip link set lo up
done
# Line I: console <-> service (10.77.I.0/30), service <-> provider
# (10.78.I.0/24 and fd78:I::/64, the provider holding .2 to .4 and ::2 to
# ::4). Down and Up in Mbit/s; the echoes' delay and jitter in ms and the
# share lost.
declare -A Down=([k]=60 [s]=180) Up=([k]=9 [s]=45) Delay=([k]=24 [s]=8) Jitter=([k]=6 [s]=2)
declare -A Loss=([k]=0.002 [s]=0.0003) Index=([k]=1 [s]=2) Host=([k]=kitchen-pc [s]=study-pc)
for S in k s; do
  I=${Index[$S]}
  ip link add svc$I netns "$P-con" type veth peer name con netns "$P-$S"
  ip link add isp netns "$P-$S" type veth peer name home netns "$P-${S}isp"
  In con ip addr add 10.77.$I.1/30 dev svc$I
  In "$S" ip addr add 10.77.$I.2/30 dev con
  In "$S" ip addr add 10.78.$I.1/24 dev isp
  In "$S" ip addr add fd78:$I::1/64 dev isp nodad
  for A in 2 3 4; do
    In "${S}isp" ip addr add 10.78.$I.$A/24 dev home
    In "${S}isp" ip addr add fd78:$I::$A/64 dev home nodad
  done
  for Dev in "con svc$I" "$S con" "$S isp" "${S}isp home"; do
    set -- $Dev
    In "$1" ip link set "$2" up
  done
  # The line's rates both ways. (Delay and loss come from the responders:
  # tc netem is not in every kernel.)
  In "${S}isp" tc qdisc add dev home root tbf rate "${Down[$S]}mbit" burst 64kb latency 60ms
  In "$S" tc qdisc add dev isp root tbf rate "${Up[$S]}mbit" burst 32kb latency 60ms
  In "${S}isp" sysctl -qw net.ipv4.icmp_echo_ignore_all=1 net.ipv6.icmp.echo_ignore_all=1
  ip netns exec "$P-${S}isp" /usr/bin/python3 scripts/echo_responder.py --v4 10.78.$I.{2,3,4} \
    --v6 fd78:$I::{2,3,4} --base-ms "${Delay[$S]}" --jitter-ms "${Jitter[$S]}" \
    --loss "${Loss[$S]}" --random-start "$I" &
  Pids+=($!)
done
mkdir -p "/etc/netns/$P-con"
printf '10.77.1.2 kitchen-pc\n10.77.2.2 study-pc\n' >"/etc/netns/$P-con/hosts"

# --- The speed-test peers and the services ---------------------------------
Service() { # S, starts before: starts the service of line S in the background
  local S=$1 I=${Index[$1]}
  # Not through In: the process started in the background must be the
  # service itself, so that its id stops it.
  ip netns exec "$P-$S" unshare --uts sh -c 'printf %s "$1" >/proc/sys/kernel/hostname &&
    exec env TRV_CONFIG="$2" TRV_DATA_DIR="$3" "$4" 2>>"$3/stderr.txt"' - \
    "${Host[$S]}" "$W/$S.conf" "$W/data-$S" "$ROOT/build/Core/TrvCore" &
  Pids+=($!)
  ServicePid[$S]=$!
  for _ in $(seq 100); do
    Started "$W/data-$S/Brenmoor/Tarvole/Tarvole.DB" "$2" && return 0
    sleep 0.3
  done
  echo "TrvCore of ${Host[$S]} did not start: $(cat "$W/data-$S/stderr.txt")" >&2
  exit 1
}
declare -A ServicePid
for S in k s; do
  I=${Index[$S]}
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=speed-peer -addext "subjectAltName=IP:10.78.$I.2" \
    -keyout "$W/peer-$S.key" -out "$W/peer-$S.pem" 2>/dev/null
  ip netns exec "$P-${S}isp" /usr/bin/python3 tests/support/peers/speed_peer.py --cert "$W/peer-$S.pem" \
    --key "$W/peer-$S.key" --address 10.78.$I.2 --port 443 --log "$W/peer-$S.log" \
    --ready "$W/peer-$S.ready" &
  Pids+=($!)
  cat >"$W/$S.conf" <<EOF
[Probe]
TargetsV4=10.78.$I.2,10.78.$I.3,10.78.$I.4
TargetsV6=fd78:$I::2,fd78:$I::3,fd78:$I::4
[SpeedTest]
Url=https://10.78.$I.2/
CAFile=$W/peer-$S.pem
EOF
  mkdir -p "$W/data-$S"
  # The first start makes the database; the history and the settings go
  # in while the service is stopped.
  Service "$S" 0
  kill -TERM "${ServicePid[$S]}"
  wait "${ServicePid[$S]}" || true
  Db=$W/data-$S/Brenmoor/Tarvole/Tarvole.DB
  /usr/bin/python3 scripts/history_rows.py --db "$Db" \
    --profile "$([ "$S" = k ] && echo ordinary || echo fast)" --random-start "$I" \
    --until "$(date '+%Y-%m-%d %H:00:00')"
  /usr/bin/python3 - "$Db" "$SPEED_MINUTES" "${Host[$S]}-pw" <<'EOF'
import sqlite3, sys
with sqlite3.connect(sys.argv[1]) as db:
    db.executemany("INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES (?, ?)",
                   [("speed.enabled", 1), ("speed.interval", int(sys.argv[2])),
                    ("uptime.enabled", 1), ("uptime.interval", 10),
                    ("access.password", sys.argv[3])])
EOF
  Service "$S" 1
done

# --- The measured time, with an outage halfway ------------------------------
echo "measuring for $MEASURE_MINUTES minutes"
sleep $((MEASURE_MINUTES * 30))
echo "kitchen-pc's link down for $OUTAGE_SECONDS s"
In kisp ip link set home down
sleep "$OUTAGE_SECONDS"
In kisp ip link set home up
for A in 2 3 4; do In kisp ip addr replace fd78:1::$A/64 dev home nodad; done
sleep $((MEASURE_MINUTES * 30 > OUTAGE_SECONDS ? MEASURE_MINUTES * 30 - OUTAGE_SECONDS : 0))

# --- The console -------------------------------------------------------------
Display=$((50 + $$ % 40))
Xvfb ":$Display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
Pids+=($!)
sleep 2
Home=$W/home
mkdir -p "$Home/config/Brenmoor" "$Home/run"
chmod 700 "$Home/run"
WriteSettings() { # the console's settings: both services, and Main's lines
  {
    echo "[Auto]"
    echo "Count=2"
    N=0
    for S in k s; do
      echo "Name$N=${Host[$S]}"
      echo "Nick$N="
      echo "Pass$N=$(printf %s "${Host[$S]}-pw" | base64)"
      N=$((N + 1))
    done
    echo "[Main]"
    printf '%s\n' "$@"
  } >"$Home/config/Brenmoor/Tarvole.conf"
}
Console() { # device period set
  In con env -i PATH=/usr/bin:/bin HOME="$Home" XDG_CONFIG_HOME="$Home/config" \
    XDG_RUNTIME_DIR="$Home/run" DISPLAY=":$Display" QT_QPA_PLATFORM=xcb \
    QT_PLUGIN_PATH="$ROOT/build/tests/picture-plugins" QT_QPA_GENERIC_PLUGINS=trvpictures \
    TRV_SCREENSHOTS="$ROOT/docs" TRV_PICTURE_DEVICE="$1" TRV_PICTURE_PERIOD="$2" \
    TRV_PICTURE_SET="$3" timeout 300 "$ROOT/build/GUI/TrvGUI"
}
WriteSettings
Console kitchen-pc 2 light # this week
# The dark window: a desktop that prefers a dark theme, the Sunset colours.
mkdir -p "$Home/config/gtk-3.0"
printf '[Settings]\ngtk-application-prefer-dark-theme=1\n' >"$Home/config/gtk-3.0/settings.ini"
WriteSettings ColorScheme=6 RecvColor=$((0x006FFF)) SendColor=$((0x00F6FF)) BackColor=0 \
  TextColor=$((0xAAAAAA))
Console study-pc 2 dark # this week
ls -l docs/*.png
