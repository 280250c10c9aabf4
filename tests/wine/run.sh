#!/usr/bin/env bash
# Runs the Windows suites of the tray under Wine inside one Xvfb display.
# Usage: tests/wine/run.sh BUILD_DIR   (a build of the windows preset; the connect suite also
# needs the linux preset's build beside it, BUILD_DIR/../linux)
# Exits 0 when every suite passed, 77 when a suite was skipped (outside CI; under CI=true a
# skip is a failure, scripts/lib/tier.sh), 1 otherwise.
set -euo pipefail

build=${1:?usage: tests/wine/run.sh BUILD_DIR}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")/../.." && pwd)
export WINEDEBUG=${WINEDEBUG:--all}
# shellcheck source=scripts/lib/tier.sh
source "$here/scripts/lib/tier.sh"
tier_need_tools wine wine xvfb-run timeout

# The suites find their windows by title and their second copies by a named mutex, both seen by
# every program of a prefix: a prefix of this run's own keeps another run's programs (a unit
# suite, a second checkout's tests) out of them.
# shellcheck source=scripts/lib/wine-prefix.sh
source "$here/scripts/lib/wine-prefix.sh"
work=$(mktemp -d /tmp/vexlo-wine-suites.XXXXXX)
wine_private_prefix "$work/prefix" || { echo "wine: cannot copy the Wine prefix" >&2; exit 1; }
export WINEPREFIX=$work/prefix
trap 'timeout 30 wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

suites=(
  common/crypt/crypt_test.exe
  client/tray/preferences_test.exe
  client/tray/tray_text_test.exe
  client/tray/connection_state_test.exe
  tests/wine/tray_wine_test.exe
  tests/wine/app_wine_test.exe
)
for suite in "${suites[@]}"; do
  [[ -f "$build/$suite" ]] || { echo "wine: missing $build/$suite (build it first)" >&2; exit 1; }
done

# One display for all suites; each suite is bounded in time.
status=0
xvfb-run -a bash -c '
  failed=0
  for suite in "$@"; do
    echo "=== $suite"
    if ! timeout 300 "'"$here"'/scripts/wine-run.sh" "'"$build"'/$suite"; then
      echo "FAILED: $suite" >&2
      failed=1
    fi
  done
  exit $failed
' run-wine "${suites[@]}" || status=1

# The connect suite needs the reference server of the Linux build beside this one.
echo "=== tests/wine/connect.sh"
linux_build=$(dirname "$build")/linux
connect=0
if [[ -x "$linux_build/server/vexlo-server" ]]; then
  bash "$here/tests/wine/connect.sh" "$build" "$linux_build" || connect=$?
else
  (tier_skip "wine connect" "$linux_build/server/vexlo-server is missing (build the linux preset)") || connect=$?
fi
if [ "$connect" -eq "$TIER_SKIPPED" ]; then
  [ "$status" -ne 0 ] || status=$TIER_SKIPPED
elif [ "$connect" -ne 0 ]; then
  echo "FAILED: tests/wine/connect.sh" >&2
  status=1
fi

# The updater suite runs in a network namespace of its own with a local feed server.
echo "=== tests/wine/update.sh"
update=0
bash "$here/tests/wine/update.sh" "$build" || update=$?
if [ "$update" -eq "$TIER_SKIPPED" ]; then
  [ "$status" -ne 0 ] || status=$TIER_SKIPPED
elif [ "$update" -ne 0 ]; then
  echo "FAILED: tests/wine/update.sh" >&2
  status=1
fi
exit $status
