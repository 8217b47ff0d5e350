# Sourced by the scripts that run svel against svel-sim on this machine
# (scripts/soak, bench/load), so that the site and svel's configuration are
# described once.

# A port on 127.0.0.1 that is free now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_svel_with_sim BUILD_DIR ANCHORS WORK
# Starts svel-sim with a generated site of ANCHORS anchors and svel against it,
# collecting one request a second (timeout_between_requests 1), authorisation
# and CPU throttling off; configuration, logs (sim.log, svel.out) and database
# in WORK. Sets sim_pid, svel_pid and rest_port, and returns once svel's REST
# API answers; fails after 120 s or when either process ends first.
start_svel_with_sim() {
  local build=$1 anchors=$2 work=$3
  local context_port
  context_port=$(free_port)
  rest_port=$(free_port)
  cat >"$work/svel.json" <<JSON
{
  "system": {
    "pidfile": "$work/svel.pid",
    "debug_endpoint": "ipc://$work/debug",
    "system_notifications_endpoint": "ipc://$work/notifications",
    "binary_output_endpoint": "ipc://$work/gateway",
    "rest_api_server": {"url": "http://127.0.0.1:$context_port", "timeout": 10},
    "sqlite_db_file": "$work/svel.db"
  },
  "api_service": {"port": $rest_port, "authorization": false,
                  "cpu_throttling": {"enabled": false, "upper_threshold": 90, "lower_threshold": 80}},
  "collection_settings": {"timeout_between_requests": 1, "timeout_between_parameter_requests": 120,
                          "number_of_anchors_in_request": 40, "data_expiration_timeout": 300,
                          "history_size": 50, "maximum_distance": 15}
}
JSON
  "$build/tools/sim/svel-sim" --anchors "$anchors" --context-port "$context_port" \
    --publisher "ipc://$work/notifications" --gateway "ipc://$work/gateway" >"$work/sim.log" 2>&1 &
  sim_pid=$!
  "$build/svel" -c "$work/svel.json" >"$work/svel.out" 2>&1 &
  svel_pid=$!

  local deadline=$(($(date +%s) + 120))
  until curl -s -o /dev/null -H 'X-User-Project: north' "http://127.0.0.1:$rest_port/api/svel/state"; do
    if ! kill -0 "$svel_pid" 2>/dev/null || ! kill -0 "$sim_pid" 2>/dev/null || [ "$(date +%s)" -gt "$deadline" ]; then
      echo "svel did not start serving; see $work" >&2
      return 1
    fi
    sleep 1
  done
}

# Resident memory of a process, in kB.
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
# CPU time of a process so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
