#!/usr/bin/env bash
# Takes docs/tray-menu.png: the tray menu of the test build opened under Xvfb.
# Usage: scripts/screenshot-tray.sh BUILD_DIR   (a build of the windows preset with vexlo-vpn-test)
set -euo pipefail

build=$(cd "${1:?usage: scripts/screenshot-tray.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
program="$build/client/tray/vexlo-vpn-test.exe"
[[ -f "$program" ]] || { echo "missing $program (build target vexlo-vpn-test)" >&2; exit 1; }
data=$(mktemp -d /tmp/vexlo-screenshot.XXXXXX)
trap 'rm -rf "$data"' EXIT

export WINEPREFIX=${WINEPREFIX:-/var/cache/vexlo-build/wineprefix} WINEDEBUG=${WINEDEBUG:--all}
export PROGRAM="$program" DATA="$data" OUT="$here/docs/tray-menu.png"
mkdir -p "$here/docs"

xvfb-run -a -s "-screen 0 800x600x24" bash -c '
  set -euo pipefail
  # The test build opens its menu when the message loop starts and exits once it closes.
  VEXLO_TEST_DATA_DIR="$(winepath -w "$DATA" 2>/dev/null)" VEXLO_TEST_SCRIPT="menu;exit" wine "$PROGRAM" &
  pid=$!
  # Without a system tray the popup menu is an ordinary X window of the program.
  if ! menu=$(timeout 60 xdotool search --sync --onlyvisible --class vexlo-vpn-test | head -1) || [[ -z $menu ]]; then
    echo "the menu did not appear" >&2
    kill "$pid" 2>/dev/null || true
    exit 1
  fi
  import -window root -crop 600x460+0+0 +repage "$OUT"
  xdotool key Escape
  timeout 30 tail --pid="$pid" -f /dev/null || kill "$pid" 2>/dev/null || true
'
echo "wrote $OUT"
