#!/usr/bin/env bash
# What the idle service's shared libraries cost: runs TrvCore in a network
# namespace of its own (probe targets on its loopback, speed tests off) and,
# once it has settled, prints for every shared object it has mapped the
# resident, proportional and private kB (from /proc/<pid>/smaps), the sums
# for the TLS libraries (GnuTLS with nettle, hogweed, gmp, tasn1, p11-kit;
# OpenSSL's libssl and libcrypto) and for the libraries that libcurl loads
# for protocols the service never speaks (Kerberos, LDAP with SASL, RTMP,
# SSH), and the process's VmRSS. Says which TLS stacks are loaded, and
# whether libcurl is.
#
# Usage: bench/service_libraries.sh [settle seconds (10)] [build folder]   (root)
# Nothing leaves the namespace: every address is its loopback.
set -euo pipefail

SETTLE=${1:-10}
BUILD=${2:-$(cd "$(dirname "$0")/.." && pwd)/build}
TRVCORE=$BUILD/Core/TrvCore

[[ $EUID -eq 0 ]] || { echo "needs root to create a network namespace" >&2; exit 1; }
[[ -x $TRVCORE ]] || { echo "no $TRVCORE; build TrvCore first" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "needs the sqlite3 program" >&2; exit 1; }

NS=trvlibs$$
WORK=$(mktemp -d)
PID=
. "$(dirname "$0")/service_files.sh"
cleanup() { clean_up_service "$PID" "$WORK" "$NS"; }
trap cleanup EXIT

ip netns add "$NS"
ip -n "$NS" link set dev lo up
write_service_files "$WORK" 127.0.0.1,127.0.0.2,127.0.0.3 ::1,::1,::1 \
  "('uptime.interval', 10), ('speed.enabled', 0)"

TRV_CONFIG=$WORK/TrvService.conf TRV_DATA_DIR=$WORK/data ip netns exec "$NS" "$TRVCORE" &
PID=$!
sleep "$SETTLE"
kill -0 "$PID" 2>/dev/null || { echo "TrvCore ended" >&2; exit 1; }

awk -v rss="$(awk '/^VmRSS:/ { print $2 }' "/proc/$PID/status")" '
  # A mapping line: address range, permissions, offset, device, inode, path.
  /^[0-9a-f]+-[0-9a-f]+ / { File = ($6 ~ /\.so/) ? $6 : ""; next }
  File == "" { next }
  $1 == "Rss:" { Rss[File] += $2 }
  $1 == "Pss:" { Pss[File] += $2 }
  $1 == "Private_Clean:" || $1 == "Private_Dirty:" { Private[File] += $2 }
  function group(Name) {
    if (Name ~ /lib(gnutls|nettle|hogweed|gmp|tasn1|p11-kit)\./) return "GnuTLS"
    if (Name ~ /lib(ssl|crypto)\.so/) return "OpenSSL"
    if (Name ~ /lib(gssapi_krb5|krb5|k5crypto|krb5support|com_err|keyutils|ldap|lber|sasl2|rtmp|ssh2?)[-.]/) return "unused protocols"
    return ""
  }
  END {
    printf "idle TrvCore: shared objects it maps (kB resident, proportional, private)\n"
    for (F in Rss) {
      G = group(F)
      short = F; sub(/.*\//, "", short)
      printf "  %-28s %6d %6d %6d  %s\n", short, Rss[F], Pss[F], Private[F], G | "sort"
      if (G != "") { GR[G] += Rss[F]; GP[G] += Pss[F]; GV[G] += Private[F] }
      TR += Rss[F]; TP += Pss[F]; TV += Private[F]
    }
    close("sort")
    printf "  %-28s %6d %6d %6d\n", "all shared objects", TR, TP, TV
    split("GnuTLS OpenSSL", Stacks, " ")
    for (g = 1; g <= 2; ++g)
      printf "TLS %-8s %s: %d kB resident, %d proportional, %d private\n", Stacks[g],
             (Stacks[g] in GR) ? "loaded" : "not loaded", GR[Stacks[g]], GP[Stacks[g]], GV[Stacks[g]]
    Curl = "not loaded"
    for (F in Rss) if (F ~ /\/libcurl[-.]/) Curl = "loaded"
    printf "libcurl: %s (only the transfer processes of speed tests and mail load it)\n", Curl
    printf "libcurl'\''s unused protocol libraries: %d kB resident, %d proportional, %d private\n",
           GR["unused protocols"], GP["unused protocols"], GV["unused protocols"]
    printf "VmRSS: %d kB\n", rss
  }' "/proc/$PID/smaps"

kill -TERM "$PID"
wait "$PID" || true
PID=
