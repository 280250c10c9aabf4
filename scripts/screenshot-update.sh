#!/usr/bin/env bash
# Takes docs/update-available.png: the update window of the updater's test build offering a
# newer version, under Xvfb. The feed is served as in tests/wine/update.sh, from 198.18.0.1 in a
# network namespace that this script creates (as root).
# Usage: scripts/screenshot-update.sh BUILD_DIR   (a build of the windows preset with
# update_wine_test's programs: vexlo-vpn-update-test, WinSparkleTest, update_installer_stub)
set -euo pipefail

build=$(cd "${1:?usage: scripts/screenshot-update.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
program=$build/tests/wine/updater/vexlo-vpn-update-test.exe
stub=$build/tests/wine/updater/update_installer_stub.exe
for file in "$program" "$stub" "$build/tests/wine/updater/WinSparkle.dll"; do
  [[ -f "$file" ]] || { echo "missing $file (build target update_wine_test)" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "needs root (it creates a network namespace)" >&2; exit 1; }

# shellcheck source=scripts/lib/wine-prefix.sh
source "$here/scripts/lib/wine-prefix.sh"
wine_netns_setup update-shot vxus || exit 1
mkdir -p "$work/data" "$here/docs"

# shellcheck source=tests/wine/update-site.sh
source "$here/tests/wine/update-site.sh"
make_update_site "$work/site" http://198.18.0.1:8080 "$stub" "$work"

serve_update_site "$work/site" "$ns" "$work/server.log" || exit 1

export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all}
export PROGRAM="$program" DATA="$work/data" SERVER_LOG="$work/server.log" OUT="$here/docs/update-available.png"
ip netns exec "$ns" xvfb-run -a -s "-screen 0 800x600x24" bash -c '
  set -euo pipefail
  VEXLO_TEST_DATA_DIR="$(winepath -w "$DATA" 2>/dev/null)" VEXLO_TEST_SCRIPT="command:103" wine "$PROGRAM" &
  pid=$!
  # The offer follows the release notes download; the window is then redrawn with it.
  for _ in $(seq 600); do
    grep -q "GET /newer/notes.html" "$SERVER_LOG" && break
    sleep 0.1
  done
  if ! grep -q "GET /newer/notes.html" "$SERVER_LOG" ||
     ! timeout 30 xdotool search --sync --onlyvisible --name "Software Update" >/dev/null; then
    echo "the update window did not offer the update" >&2
    kill "$pid" 2>/dev/null || true
    exit 1
  fi
  sleep 2
  import -window root -crop 560x420+120+60 +repage "$OUT"
  kill "$pid" 2>/dev/null || true
  timeout 30 wineserver -k 2>/dev/null || true
'
echo "wrote $OUT"
