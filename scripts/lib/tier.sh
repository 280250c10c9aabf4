# shellcheck shell=bash
# Shared by the test tier scripts (tests/e2e/run.sh, tests/wine/*.sh): how a tier that cannot
# run reports it. A tier that did not run is not a pass:
#   exit 77  the tier was skipped (outside CI); scripts/test.sh counts it as skipped
#   exit 1   under CI (CI=true), where every tier must run and a skip is a failure
# Source this file.

TIER_SKIPPED=77

# tier_skip NAME REASON: ends the script as a skip (outside CI) or a failure (under CI).
tier_skip() {
  if [ "${CI:-}" = true ]; then
    echo "$1: FAILED: cannot run under CI: $2" >&2
    exit 1
  fi
  echo "$1: skipped: $2"
  exit "$TIER_SKIPPED"
}

# tier_need_root NAME: skips unless the script runs as root with a TUN device.
tier_need_root() {
  [ "$(id -u)" -eq 0 ] || tier_skip "$1" "needs root (network namespaces and TUN devices)"
  [ -c /dev/net/tun ] || tier_skip "$1" "/dev/net/tun is missing"
}

# tier_need_tools NAME TOOL...: skips unless every TOOL is on the PATH.
tier_need_tools() {
  local name=$1 tool missing=()
  shift
  for tool in "$@"; do command -v "$tool" >/dev/null 2>&1 || missing+=("$tool"); done
  ((${#missing[@]} == 0)) || tier_skip "$name" "missing tools: ${missing[*]} (scripts/setup.sh installs them)"
}
