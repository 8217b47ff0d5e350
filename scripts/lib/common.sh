# shellcheck shell=bash
# Sourced by svel's scripts for what several of them do: free ports, the
# compiler cache, processes stopped with SIGTERM, and wrk's output read into
# figures.

# A port on 127.0.0.1 that is free now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Sets the array launcher to cmake's arguments that compile through ccache,
# or to nothing when ccache is not installed. Build folders of one tree share
# cached objects (CCACHE_NOHASHDIR, exported unless already set).
use_ccache() {
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    # shellcheck disable=SC2034 # read by the script that sources this
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
}

# Running, not only an exited child that waits to be reaped.
running() { [ -r "/proc/$1/stat" ] && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

# stop_process PID
# One SIGTERM (a second signal during svel's shutdown would end it before it
# closes its files), then up to 15 s to finish; killed when still running
# then. Returns the process's exit status.
stop_process() {
  local pid=$1 status=0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 150); do
    running "$pid" || break
    sleep 0.1
  done
  if running "$pid"; then
    echo "${0##*/}: pid $pid did not stop within 15 s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || status=$?
  return "$status"
}

# wrk_figures FILE
# The figures of one wrk run (its output in FILE, run with --latency) as one
# line of JSON: requests, requests_per_second, p50_ms, p75_ms, p90_ms,
# p99_ms, non_2xx, socket_errors (connect, read, write and timeout together)
# and timeouts. What wrk did not print counts as 0.
wrk_figures() {
  python3 - "$1" <<'PY'
import json, re, sys

text = open(sys.argv[1]).read()

def number(pattern):
    found = re.search(pattern, text, re.M)
    return found.group(1) if found else "0"

def ms(value):
    if value.endswith("us"):
        return float(value[:-2]) / 1000  # not * 1e-3, so that 234.56us reads 0.23456
    if value.endswith("ms"):
        return float(value[:-2])
    if value.endswith("s"):
        return float(value[:-1]) * 1000
    if value.endswith("m"):
        return float(value[:-1]) * 60000
    return float(value)

# A latency in seconds comes with a trailing blank, where wrk pads the unit.
latency = dict(re.findall(r"^\s+(\d+)%\s+(\S+) *$", text, re.M))
socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
errors = [int(n) for n in socket_errors.groups()] if socket_errors else [0, 0, 0, 0]
figures = {"requests": int(number(r"^\s+(\d+) requests in")),
           "requests_per_second": float(number(r"^Requests/sec:\s+([\d.]+)"))}
figures.update({f"p{p}_ms": ms(latency.get(p, "0")) for p in ("50", "75", "90", "99")})
figures.update({"non_2xx": int(number(r"Non-2xx or 3xx responses: (\d+)")),
                "socket_errors": sum(errors), "timeouts": errors[3]})
print(json.dumps(figures))
PY
}
