#!/usr/bin/env bash
# Updater suite under Wine: a feed and download server (Python's http.server) and the program's
# updater test build in one network namespace that this script creates, over its loopback
# address 198.18.0.1 only. The feeds are made with the release tools (scripts/release) and the
# project's test key; the installer is a stand-in that leaves a mark when it runs.
#
#   /current/   a feed whose only version is older than the program's
#   /newer/     version 999.0.0, signed with the test key, with release notes
#   /badsig/    version 999.0.0 whose installer is signed with another key (the feed is genuine)
#   /unsigned/  a feed without its signature file
#   /forged/    a feed signed with another key
#   /tampered/  the old release's signed feed with its version raised afterwards
#   /truncated/ version 999.0.0 whose download stops half-way
#   port 8081   nothing listens: the feed cannot be reached
#
# usage: tests/wine/update.sh BUILD_WIN   (as root)
# Without root or a tool it uses, the suite is skipped (exit 77; under CI=true it fails).
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
build_win=$(cd "${1:?usage: $0 BUILD_WIN}" && pwd)
# shellcheck source=scripts/lib/tier.sh
source "$here/scripts/lib/tier.sh"
tier_need_root "wine update"
tier_need_tools "wine update" ip openssl base64 wine wineserver xvfb-run timeout
driver=$build_win/tests/wine/update_wine_test.exe
stub=$build_win/tests/wine/updater/update_installer_stub.exe
for bin in "$driver" "$stub" "$build_win/tests/wine/updater/vexlo-vpn-update-test.exe" \
  "$build_win/tests/wine/updater/WinSparkle.dll"; do
  [ -f "$bin" ] || { echo "wine update: $bin is missing (build it first)" >&2; exit 2; }
done

# A wineserver makes the sockets of its prefix's programs in its own network namespace, so the
# program needs a prefix whose wineserver starts inside ours (as tests/wine/connect.sh does).
# shellcheck source=scripts/lib/wine-prefix.sh
source "$here/scripts/lib/wine-prefix.sh"
wine_netns_setup wine-update vxwu || exit 1

# The feeds, made as a release makes them.
site=$work/site
server=http://198.18.0.1:8080
# shellcheck source=tests/wine/update-site.sh
source "$here/tests/wine/update-site.sh"
make_update_site "$site" "$server" "$stub" "$work"

serve_update_site "$site" "$ns" "$work/server.log" || { echo "wine update: no feed server" >&2; exit 1; }

status=0
ip netns exec "$ns" env WINEPREFIX="$prefix" VEXLO_UPDATE_SERVER="$server" \
  timeout 400 xvfb-run -a bash -c '"$1" "$2"; rc=$?; timeout 30 wineserver -k 2>/dev/null; exit $rc' \
  run-update "$here/scripts/wine-run.sh" "$driver" || status=$?
echo "requests to the feed server:"
cat "$work/server.log" || true
[ "$status" -eq 0 ] || echo "FAILED: wine update (status $status)" >&2
exit "$status"
