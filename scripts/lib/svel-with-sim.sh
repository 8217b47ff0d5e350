# shellcheck shell=bash
# Sourced by the scripts that run svel against svel-sim on this machine
# (scripts/demo, scripts/soak, bench/load), so that svel's configuration and
# the way both are started and stopped are described once.
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The collection settings of scripts/soak and bench/load: one request a
# second, battery anchors' tables every 2 minutes.
steady_collection='    "timeout_between_requests": 1,
    "timeout_between_parameter_requests": 120,
    "number_of_anchors_in_request": 40,
    "data_expiration_timeout": 300,
    "history_size": 50,
    "maximum_distance": 15'

# write_svel_config WORK CONTEXT_PORT REST_PORT COLLECTION [MEMBERS]
# Writes WORK/svel.json: pidfile, sockets and database in WORK, svel-sim's
# context API at CONTEXT_PORT, the REST API at REST_PORT with authorisation
# and CPU throttling off, COLLECTION as the members of collection_settings
# and MEMBERS (such as "debug") after them.
write_svel_config() {
  local work=$1 context_port=$2 rest_port=$3 collection=$4 members=${5:-}
  cat >"$work/svel.json" <<JSON
{
  "system": {
    "pidfile": "$work/svel.pid",
    "debug_endpoint": "ipc://$work/debug",               // nobody listens
    "system_notifications_endpoint": "ipc://$work/notifications",  // svel-sim publishes here
    "binary_output_endpoint": "ipc://$work/gateway",     // svel-sim's gateway takes the commands
    "rest_api_server": {"url": "http://127.0.0.1:$context_port", "timeout": 10},  // svel-sim's context API
    "sqlite_db_file": "$work/svel.db"
  },
  "api_service": {
    "port": $rest_port,
    "authorization": false,
    "cpu_throttling": {"enabled": false, "upper_threshold": 90, "lower_threshold": 80}
  },
  "collection_settings": {
$collection
  }${members:+,
$members}
}
JSON
}

# start_svel_and_sim BUILD WORK CONTEXT_PORT SVEL_LOG [SIM_ARGUMENTS...]
# Starts BUILD's svel-sim (with SIM_ARGUMENTS, its log WORK/sim.log) and svel
# with WORK/svel.json (its output in WORK/SVEL_LOG); sets sim_pid and
# svel_pid. Both run in sessions of their own: Ctrl-C reaches the script
# alone, which then stops each with one SIGTERM (stop_svel_and_sim).
start_svel_and_sim() {
  local build=$1 work=$2 context_port=$3 svel_log=$4
  shift 4
  setsid "$build/tools/sim/svel-sim" "$@" --context-port "$context_port" \
    --publisher "ipc://$work/notifications" --gateway "ipc://$work/gateway" >"$work/sim.log" 2>&1 &
  sim_pid=$!
  setsid "$build/svel" -c "$work/svel.json" >"$work/$svel_log" 2>&1 &
  svel_pid=$!
}

# wait_for_svel PROJECT SECONDS
# Returns once svel's REST API at rest_port answers for PROJECT; fails when
# svel or svel-sim ends first or after SECONDS.
wait_for_svel() {
  local project=$1 deadline=$(($(date +%s) + $2))
  until curl -s -o /dev/null -m 5 -H "X-User-Project: $project" "http://127.0.0.1:$rest_port/api/svel/state"; do
    if ! running "$svel_pid" || ! running "$sim_pid" || [ "$(date +%s)" -ge "$deadline" ]; then
      return 1
    fi
    sleep 0.2
  done
}

# Stops svel first, while its peers are still there to take what it has
# queued, then svel-sim, each as stop_process does; returns svel's exit status.
stop_svel_and_sim() {
  local status=0
  if [ -n "${svel_pid:-}" ]; then stop_process "$svel_pid" || status=$?; fi
  if [ -n "${sim_pid:-}" ]; then stop_process "$sim_pid" || true; fi
  return "$status"
}

# start_svel_with_sim BUILD_DIR ANCHORS WORK [MEMBERS]
# svel-sim with a generated site of ANCHORS anchors and svel against it with
# the steady collection settings and MEMBERS (as write_svel_config takes
# them); configuration, logs (sim.log, svel.out) and database in WORK. Sets
# sim_pid, svel_pid and rest_port, and returns once svel's REST API answers;
# fails after 120 s or when either process ends first.
start_svel_with_sim() {
  local build=$1 anchors=$2 work=$3 members=${4:-}
  local context_port
  context_port=$(free_port)
  rest_port=$(free_port)
  write_svel_config "$work" "$context_port" "$rest_port" "$steady_collection" "$members"
  start_svel_and_sim "$build" "$work" "$context_port" svel.out --anchors "$anchors"
  wait_for_svel north 120 || {
    echo "svel did not start serving; see $work" >&2
    return 1
  }
}

# Resident memory of a process, in kB.
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
# CPU time of a process so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
