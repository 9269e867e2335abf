# Sourced by the whole-service benchmarks: the files one TrvCore needs, and
# its clean-up.
#
# write_service_files DIR V4 V6 VALUES writes DIR/TrvService.conf, whose
# probe targets are the comma-separated addresses V4 and V6 and whose
# speed-test and mail addresses are the service's own loopback (nothing
# listens there), and creates the database DIR/data/Brenmoor/Tarvole/
# Tarvole.DB with the settings table as the service creates it, holding
# VALUES (SQL rows, "('uptime.interval', 10), ..."); the service adds the
# rest of its schema at start. Run the service with
# TRV_CONFIG=DIR/TrvService.conf TRV_DATA_DIR=DIR/data.
write_service_files() {
  local Dir=$1 V4=$2 V6=$3 Values=$4
  local Db=$Dir/data/Brenmoor/Tarvole/Tarvole.DB
  mkdir -p "$(dirname "$Db")"
  printf '[Probe]\nTargetsV4=%s\nTargetsV6=%s\n[SpeedTest]\nUrl=http://127.0.0.1:9/\n[Mail]\nHost=127.0.0.1\nPort=9\n' \
    "$V4" "$V6" >"$Dir/TrvService.conf"
  sqlite3 "$Db" "$(printf 'CREATE TABLE IF NOT EXISTS CONFIG (\r\nPARAM_NAME TEXT NOT NULL PRIMARY KEY,\r\nPARAM_VALUE VARIANT)\r\n')"
  sqlite3 "$Db" "INSERT OR REPLACE INTO CONFIG VALUES $Values;"
}

# clean_up_service PID WORK NS... kills the service PID if it still runs,
# deletes the namespaces NS and removes the folder WORK; for an EXIT trap.
clean_up_service() {
  local Pid=$1 Work=$2 Ns
  shift 2
  if [[ -n $Pid ]] && kill -0 "$Pid" 2>/dev/null; then
    kill -KILL "$Pid" 2>/dev/null || true
  fi
  for Ns in "$@"; do
    ip netns del "$Ns" 2>/dev/null || true
  done
  rm -rf "$Work"
}
