#!/usr/bin/env bash
# Runs the package's maintainer scripts (packaging/debian) for each way dpkg
# calls them and checks what they ask of the system. systemd is not PID 1
# here, so the tools they call (adduser, deb-systemd-helper,
# deb-systemd-invoke, systemctl, policy-rc.d) are stand-ins that record their
# arguments; each case runs in a mount namespace of its own where
# /run/systemd/system exists (or not) and /var/lib is a scratch tmpfs, so that
# the purge removes a database there and nothing of this machine's.
# The rule that matters most: the service is never started or restarted in a
# way that waits for it (svel's start lasts until the context API answers).
# Needs root (mount namespace).
# Usage: maintainer_scripts_test.sh SOURCE_DIR
#        maintainer_scripts_test.sh --inside SCRIPT_DIR STUBS SYSTEMD SCRIPT ARGS... (used by itself)
set -euo pipefail

if [ "${1:-}" = --inside ]; then
  scripts=$2 stubs=$3 systemd=$4 script=$5
  shift 5
  mount --make-rprivate /
  mount -t tmpfs scratch /run
  [ "$systemd" = no ] || mkdir -p /run/systemd/system
  mount -t tmpfs scratch /var/lib
  mkdir -p /var/lib/svel
  touch /var/lib/svel/svel.db
  status=0
  env -i PATH="$stubs:/usr/bin:/bin" STUB_LOG="$STUB_LOG" STUB_ENABLED="$STUB_ENABLED" STUB_ACTIVE="$STUB_ACTIVE" \
    sh "$scripts/$script" "$@" || status=$?
  [ -e /var/lib/svel/svel.db ] && echo "database kept" >>"$STUB_LOG"
  exit "$status"
fi

source_dir=${1:?source folder}
scripts="$source_dir/packaging/debian"
[ "$(id -u)" -eq 0 ] || { echo "FAILED: needs root (mount namespaces)" >&2; exit 1; }
work=$(mktemp -d /tmp/svel-maintainer-scripts-test-XXXXXX)
trap 'rm -rf "$work"' EXIT

# One stand-in for every tool: it logs its name and arguments and answers the
# questions the scripts ask (is the unit enabled, is it active, may it start).
cat >"$work/stub" <<'EOF'
#!/bin/sh
name=${0##*/}
echo "$name $*" >>"$STUB_LOG"
case "$name $*" in
  "deb-systemd-helper --quiet was-enabled "* | "systemctl --quiet is-enabled "*) exit "$STUB_ENABLED" ;;
  "systemctl --quiet is-active "*) exit "$STUB_ACTIVE" ;;
  "policy-rc.d "*) exit 101 ;;
esac
exit 0
EOF
chmod +x "$work/stub"

failed=0
passed=0
# run_case NAME SYSTEMD(yes|no) ENABLED(0|1) ACTIVE(0|1) POLICY(allow|forbid) EXPECTED FORBIDDEN SCRIPT ARGS...
# EXPECTED: lines (separated by ";") that must be in the log; FORBIDDEN: a
# pattern no line may match. 0 is yes for ENABLED and ACTIVE (exit status).
run_case() {
  local name=$1 systemd=$2 enabled=$3 active=$4 policy=$5 expected=$6 forbidden=$7
  shift 7
  local stubs="$work/stubs-$((passed + failed))" log
  log="$stubs.log"
  mkdir "$stubs"
  for tool in adduser deb-systemd-helper deb-systemd-invoke systemctl; do ln -s "$work/stub" "$stubs/$tool"; done
  [ "$policy" = allow ] || ln -s "$work/stub" "$stubs/policy-rc.d"
  : >"$log"
  local status=0 problems=()
  STUB_LOG="$log" STUB_ENABLED="$enabled" STUB_ACTIVE="$active" \
    unshare --mount --propagation private -- bash "$0" --inside "$scripts" "$stubs" "$systemd" "$@" || status=$?
  [ "$status" -eq 0 ] || problems+=("exit status $status")
  local line
  IFS=';' read -r -a lines <<<"$expected"
  for line in "${lines[@]}"; do
    [ -z "$line" ] || grep -qxF -- "$line" "$log" || problems+=("no \"$line\"")
  done
  if [ -n "$forbidden" ] && grep -E -- "$forbidden" "$log" >/dev/null; then
    problems+=("forbidden: $(grep -E -- "$forbidden" "$log" | tr '\n' ' ')")
  fi
  # Whatever the case: never a start or restart that waits.
  if grep -E '^systemctl .*\b(start|restart)\b' "$log" | grep -v -- '--no-block' >/dev/null; then
    problems+=("a blocking start: $(grep -E '^systemctl .*\b(start|restart)\b' "$log" | tr '\n' ' ')")
  fi
  if grep -E '^deb-systemd-invoke .*\b(start|restart)\b' "$log" >/dev/null; then
    problems+=("deb-systemd-invoke start waits for the unit")
  fi
  if [ "${#problems[@]}" -eq 0 ]; then
    passed=$((passed + 1))
  else
    echo "FAILED: $name: ${problems[*]}" >&2
    sed 's/^/  called: /' "$log" >&2
    failed=$((failed + 1))
  fi
}

user='adduser --system --group --home /var/lib/svel --no-create-home --quiet svel'
reload='systemctl --system daemon-reload'
enable='deb-systemd-helper enable svel.service'
start_no_block='systemctl --system --no-block start svel.service'
restart_no_block='systemctl --system --no-block restart svel.service'
any_start='^systemctl .*(start|restart)'

# case; systemd running; unit enabled (0: yes); unit active (0: yes); policy-rc.d; expected; forbidden; script and arguments
run_case "first install starts without waiting" yes 0 1 allow \
  "$user;$enable;$reload;$start_no_block;database kept" '' postinst configure
run_case "upgrade restarts without waiting" yes 0 0 allow \
  "$user;$reload;$restart_no_block" '' postinst configure 2.5.0
run_case "a disabled unit is not started" yes 1 1 allow \
  "$user;deb-systemd-helper update-state svel.service" "$any_start|^$enable" postinst configure
run_case "a disabled unit that runs is restarted" yes 1 0 allow \
  "$restart_no_block" '' postinst configure 2.5.0
run_case "policy-rc.d forbids the start" yes 0 1 forbid \
  "$user;$enable;policy-rc.d svel.service start" "$any_start" postinst configure
run_case "without systemd it is enabled, not started" no 0 1 allow \
  "$user;$enable" '^systemctl' postinst configure
run_case "removal stops the service" yes 0 0 allow \
  "deb-systemd-invoke stop svel.service;database kept" '' prerm remove
run_case "an upgrade leaves the restart to the postinst" yes 0 0 allow \
  "" '^(systemctl|deb-systemd)' prerm upgrade 2.6.1
run_case "removal keeps the database" yes 0 1 allow \
  "$reload;database kept" '^deb-systemd-helper purge' postrm remove
run_case "purge removes the database and keeps the user" yes 0 1 allow \
  "deb-systemd-helper purge svel.service" '^database kept|deluser|userdel' postrm purge

echo "maintainer scripts test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
