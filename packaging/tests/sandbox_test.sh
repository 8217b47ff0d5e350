#!/usr/bin/env bash
# Runs svel the way the systemd unit leaves it, without systemd: as a
# throwaway system user without capabilities or a way to gain any, in a mount
# namespace where every file system is read-only except its state folder and
# its runtime folder (ProtectSystem=strict with StateDirectory= and
# RuntimeDirectory=), against svel-sim. The simulator's ipc sockets are in a
# read-only folder of their own that only a group of the user may use, as the
# README tells operators to set up. svel must serve, keep its database in the
# state folder and its pid file in the runtime folder, measure, tell the
# service manager READY=1, ping its watchdog, and stop on SIGTERM. What this cannot apply, the unit's seccomp filters, is checked on a
# trace of every system call svel made (strace): each must be one the unit's
# SystemCallFilter= allows, each socket of a RestrictAddressFamilies= family,
# and no memory mapped writable and executable (MemoryDenyWriteExecute=).
# A sanitizer build runs untraced: its runtime's calls are not svel's, and
# LeakSanitizer cannot stop the threads of a traced process.
# Needs root (user, group, mount namespace, tracing).
# Usage: sandbox_test.sh BUILD_DIR SOURCE_DIR
#        sandbox_test.sh --inside WORK USER (used by itself, in the namespace)
set -euo pipefail

if [ "${1:-}" = --inside ]; then
  # In the new mount namespace: what the unit's sandbox does to the file systems.
  work=$2 user=$3
  mount --make-rprivate /
  # Every mount read-only but the kernel's API file systems, as ProtectSystem=strict.
  awk '{print $5}' /proc/self/mountinfo | sort -u | while read -r point; do
    case "$point" in /proc | /proc/* | /sys | /sys/* | /dev | /dev/*) continue ;; esac
    mount -o remount,bind,ro "$point"
  done
  # The two folders systemd makes writable for the service, and the trace's (root's alone).
  for folder in "$work/state" "$work/run" "$work/trace"; do
    mount --bind "$folder" "$folder"
    mount -o remount,bind,rw "$folder"
  done
  tracer=()
  [ "${SVEL_SANDBOX_TRACE:-}" != yes ] || tracer=(strace -f -qq -o "$work/trace/svel.trace")
  exec "${tracer[@]}" \
    setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs --bounding-set=-all --inh-caps=-all \
    env -i PATH=/usr/bin:/bin NOTIFY_SOCKET="$NOTIFY_SOCKET" WATCHDOG_USEC="$WATCHDOG_USEC" \
    "$work/bin/svel" -c "$work/etc/svel.json"
fi

build=${1:?build folder}
source_dir=${2:?source folder}
. "$source_dir/scripts/lib/svel-with-sim.sh"

[ "$(id -u)" -eq 0 ] || { echo "FAILED: needs root (a system user and a mount namespace)" >&2; exit 1; }
for tool in unshare setpriv useradd groupadd curl python3 strace systemd-analyze; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing" >&2; exit 1; }
done

user=svel-sandbox-$$
group=svel-ipc-$$
work=$(mktemp -d /tmp/svel-sandbox-test-XXXXXX)
sim_pid='' svel_pid='' tracer_pid='' listener_pid=''
cleanup() {
  if [ -n "$tracer_pid" ] && running "$tracer_pid"; then
    for child in $(pgrep -P "$tracer_pid"); do kill -TERM "$child" 2>/dev/null || true; done
    stop_process "$tracer_pid" >/dev/null 2>&1 || true
  fi
  [ -z "$sim_pid" ] || stop_process "$sim_pid" >/dev/null 2>&1 || true
  [ -z "$listener_pid" ] || kill "$listener_pid" 2>/dev/null || true
  userdel "$user" 2>/dev/null || true
  groupdel "$user" 2>/dev/null || true
  groupdel "$group" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=packaging/tests/checks.sh
source "$(dirname "$0")/checks.sh"

# The service's user as the package makes it, and the group of the location
# system's sockets, which the operator adds it to.
useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
groupadd --system "$group"
usermod --append --groups "$group" "$user"

# The host's view: the binary and the configuration root's, readable by all;
# the state and runtime folders the user's alone (StateDirectoryMode=0750);
# the simulator's sockets in a folder of the socket group (setgid, so the
# sockets get that group).
chmod 0755 "$work"
mkdir -p "$work/bin" "$work/etc" "$work/state" "$work/run" "$work/location" "$work/trace"
cp "$build/svel" "$work/bin/svel"
chown "$user:$user" "$work/state" "$work/run"
chmod 0750 "$work/state" "$work/run"
chown "root:$group" "$work/location"
chmod 2770 "$work/location"
chmod 0700 "$work/trace"

context_port=$(free_port)
rest_port=$(free_port)
write_svel_config "$work" "$context_port" "$rest_port" "$steady_collection"
# The paths the package's example uses, under this test's folder: the pid file
# in the runtime folder, the database in the state folder, the sockets in the
# location system's folder.
sed -e "s|\"$work/svel.pid\"|\"$work/run/svel.pid\"|" \
    -e "s|\"$work/svel.db\"|\"$work/state/svel.db\"|" \
    -e "s|ipc://$work/|ipc://$work/location/|g" "$work/svel.json" >"$work/etc/svel.json"
rm "$work/svel.json"
for expected in "\"$work/run/svel.pid\"" "\"$work/state/svel.db\"" "ipc://$work/location/notifications" \
  "ipc://$work/location/gateway"; do
  grep -qF "$expected" "$work/etc/svel.json" || { echo "FAILED: the configuration lacks $expected" >&2; exit 1; }
done

# The service manager's side of Type=notify and WatchdogSec=: a datagram
# socket outside svel's folders, as /run/systemd/notify is, and a watchdog of
# 2 s (svel pings every second).
notify_log="$work/notify.log"
mkdir "$work/notify"
python3 - "$work/notify/socket" "$notify_log" <<'PY' &
import os, socket, sys
server = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
server.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o777)
with open(sys.argv[2], "a", buffering=1) as log:
    while True:
        log.write(server.recv(4096).decode() + "\n")
PY
listener_pid=$!
for _ in $(seq 100); do
  [ -S "$work/notify/socket" ] && break
  sleep 0.05
done
export NOTIFY_SOCKET="$work/notify/socket" WATCHDOG_USEC=2000000

(umask 0007 && exec setsid "$build/tools/sim/svel-sim" --scenario "$source_dir/tools/sim/scenarios/ten.json" \
  --context-port "$context_port" --publisher "ipc://$work/location/notifications" \
  --gateway "ipc://$work/location/gateway" >"$work/sim.log" 2>&1) &
sim_pid=$!
trace=yes
if readelf -d "$build/svel" 2>/dev/null | grep -Eq 'lib(a|ub|t)san'; then
  trace=no
fi
SVEL_SANDBOX_TRACE=$trace setsid unshare --mount --propagation private -- bash "$0" --inside "$work" "$user" \
  >"$work/svel.out" 2>&1 &
# svel, or strace, which ends with svel's exit status and has svel as its child.
tracer_pid=$!
svel_pid=$tracer_pid

if ! wait_for_svel ten 60; then
  echo "FAILED: svel did not serve within 60 s" >&2
  cat "$work/svel.out" "$work/sim.log" >&2 || true
  exit 1
fi

[ "$trace" = no ] || svel_pid=$(pgrep -P "$tracer_pid")
status=$(curl -s -o /dev/null -w '%{http_code}' -m 5 -H 'X-User-Project: ten' "http://127.0.0.1:$rest_port/api/svel/state")
check "GET /api/svel/state answers 200 (got $status)" test "$status" = 200

# The sandbox holds: otherwise the checks below would prove nothing.
uid=$(id -u "$user")
check "svel runs as $user" grep -Eq "^Uid:\s+$uid\s+$uid\s+$uid\s+$uid$" "/proc/$svel_pid/status"
check "svel holds no capabilities" grep -Eq '^CapBnd:\s+0+$' "/proc/$svel_pid/status"
check "svel cannot gain privileges" grep -Eq '^NoNewPrivs:\s+1$' "/proc/$svel_pid/status"
check "svel sees / read-only" awk '$5 == "/" && $6 ~ /^ro/ {found = 1} END {exit !found}' "/proc/$svel_pid/mountinfo"
check "svel's state folder is writable to it" awk -v p="$work/state" '$5 == p && $6 ~ /^rw/ {found = 1} END {exit !found}' \
  "/proc/$svel_pid/mountinfo"

check "the database is in the state folder, the user's" test "$(stat -c %U "$work/state/svel.db")" = "$user"
check "the pid file is in the runtime folder, with svel's pid" test "$(cat "$work/run/svel.pid")" = "$svel_pid"

# It measures: the collector's requests cross the socket folder svel may only
# read, and the answers come back and are stored.
deadline=$(($(date +%s) + 60))
progress=0
until [ "$progress" -gt 0 ] || [ "$(date +%s)" -ge "$deadline" ]; do
  progress=$(curl -s -m 5 -H 'X-User-Project: ten' "http://127.0.0.1:$rest_port/api/svel/state" |
    python3 -c 'import json, sys; print(int(json.load(sys.stdin).get("measurement_progress", 0)))' 2>/dev/null || echo 0)
  [ "$progress" -gt 0 ] || sleep 0.2
done
check "svel measures through the location system's ipc sockets (progress $progress %)" test "$progress" -gt 0

check "svel told the service manager READY=1" grep -qx 'READY=1' "$notify_log"
check "svel pings the watchdog" grep -qx 'WATCHDOG=1' "$notify_log"

# One SIGTERM to svel itself; strace, its parent, then ends with svel's status.
kill -TERM "$svel_pid"
for _ in $(seq 150); do
  running "$tracer_pid" || break
  sleep 0.1
done
stop_status=0
if running "$tracer_pid"; then
  stop_status="none within 15 s"
else
  wait "$tracer_pid" || stop_status=$?
  tracer_pid=''
fi
check "svel stops on SIGTERM with status 0 (got $stop_status)" test "$stop_status" = 0
check "svel told the service manager STOPPING=1" grep -qx 'STOPPING=1' "$notify_log"

# What the unit's seccomp filters would have refused, from svel's exec on.
audit=''
[ "$trace" = no ] || audit=$(python3 - "$work/trace/svel.trace" "$source_dir/packaging/svel.service" <<'PY'
import re, subprocess, sys

def expand(name):
    if not name.startswith("@"):
        return {name}
    listing = subprocess.run(["systemd-analyze", "syscall-filter", name], check=True, capture_output=True, text=True)
    calls = set()
    for line in listing.stdout.splitlines()[1:]:
        line = line.strip()
        if line and not line.startswith("#"):
            calls |= expand(line)
    return calls

# SystemCallFilter= lines in order: the first (not negated) sets the allow
# list, later ones remove (~) or add.
allowed, families = None, None
for line in open(sys.argv[2]):
    key, _, value = line.strip().partition("=")
    if key == "SystemCallFilter":
        negated = value.startswith("~")
        names = set().union(*(expand(n) for n in value.lstrip("~").split()))
        allowed = (allowed or set()) - names if negated else (allowed or set()) | names
    elif key == "RestrictAddressFamilies":
        families = set(value.split())

made, sockets, writable_code = set(), set(), []
started = False
for line in open(sys.argv[1]):
    call = re.match(r"^\d+\s+(?:<\.\.\. )?(\w+)[ (]", line)
    if not call:
        continue
    started = started or ("execve(" in line and "/bin/svel" in line)
    if not started:
        continue
    made.add(call.group(1))
    family = re.search(r"\b(?:socket|socketpair)\((AF_\w+)", line)
    if family:
        sockets.add(family.group(1))
    if call.group(1) in ("mmap", "mprotect") and "PROT_WRITE" in line and "PROT_EXEC" in line:
        writable_code.append(line.strip())

problems = []
if not started:
    problems.append("no exec of svel in the trace")
if allowed is None or families is None:
    problems.append("the unit has no SystemCallFilter= or RestrictAddressFamilies=")
else:
    problems += ["system call outside SystemCallFilter=: " + c for c in sorted(made - allowed)]
    problems += ["socket family outside RestrictAddressFamilies=: " + f for f in sorted(sockets - families)]
problems += ["writable and executable memory: " + l for l in writable_code]
print("\n".join(problems))
print(f"{len(made)} system calls, socket families {sorted(sockets)}", file=sys.stderr)
PY
)
if [ "$trace" = no ]; then
  echo "SKIPPED: the system calls of a sanitizer build are not checked against the unit's filters"
elif [ -z "$audit" ]; then
  passed=$((passed + 1))
else
  echo "FAILED: svel did what the unit forbids:" >&2
  echo "$audit" >&2
  failed=$((failed + 1))
fi

[ "$failed" -eq 0 ] || cat "$work/svel.out" "$work/sim.log" >&2 || true
echo "sandbox test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
