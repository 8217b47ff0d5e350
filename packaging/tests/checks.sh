# shellcheck shell=bash
# Sourced by the package's shell tests: check "what" command... runs the
# command quietly and counts it as passed or failed (naming what failed).
failed=0
passed=0
check() {
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then
    passed=$((passed + 1))
  else
    echo "FAILED: $what" >&2
    failed=$((failed + 1))
  fi
}
