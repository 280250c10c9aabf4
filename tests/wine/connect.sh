#!/usr/bin/env bash
# Connect suite of the tray program under Wine: vexlo-server (Linux build) and the Windows
# program in one network namespace that this script creates, talking over its loopback only.
# Wine has no TAP adapter, so the attempt ends with the TAP layer's error (connect_wine_test).
# Two more profiles name servers that cannot be reached: one on a loopback port where nothing
# listens (every dial is refused, so the service waits to retry) and one behind a veth link of
# the namespace whose peer drops everything (the dial hangs until its timeout).
#
# usage: tests/wine/connect.sh BUILD_WIN BUILD_LINUX   (as root)
# Without root, /dev/net/tun or a tool it uses, the suite is skipped (exit 77), and under CI
# (CI=true) it fails instead (scripts/lib/tier.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
if [ $# -ne 2 ] || [ ! -d "$1" ] || [ ! -d "$2" ]; then
  echo "usage: $0 BUILD_WIN BUILD_LINUX" >&2
  exit 2
fi
build_win=$(cd "$1" && pwd)
build_linux=$(cd "$2" && pwd)
# shellcheck source=scripts/lib/tier.sh
source "$here/scripts/lib/tier.sh"
tier_need_root "wine connect"
tier_need_tools "wine connect" ip openssl base64 wine wineserver xvfb-run
server_bin=$build_linux/server/vexlo-server
driver=$build_win/tests/wine/connect_wine_test.exe
for bin in "$server_bin" "$driver" "$build_win/client/tray/vexlo-vpn-connect-test.exe"; do
  [ -f "$bin" ] || { echo "wine connect: $bin is missing (build it first)" >&2; exit 2; }
done

# shellcheck source=scripts/lib/tunnel-lab.sh
source "$here/scripts/lib/tunnel-lab.sh"
# The server certificate and the profile name the loopback address instead of the lab's veth.
LAB_SERVER_IP=127.0.0.1

# A wineserver serves every process of its prefix and creates their sockets in its own
# network namespace, so the program needs a prefix whose wineserver starts inside ours: a
# copy of the shared one (the Windows folder hard-linked, the registry files copied).
# shellcheck source=scripts/lib/wine-prefix.sh
source "$here/scripts/lib/wine-prefix.sh"
wine_netns_setup wine-connect vxwc || exit 1

lab_pki "$work/pki" || { echo "wine connect: cannot make certificates" >&2; exit 1; }
password=$(openssl rand -hex 12)
p12_password=$(openssl rand -hex 12)
lab_adduser "$server_bin" "$work/users" alice "$password" --iterations 20000 ||
  { echo "wine connect: cannot add the user" >&2; exit 1; }
lab_profile "$work/pki" "$work/alice.json" alice "$password" "$p12_password" ||
  { echo "wine connect: cannot make the profile" >&2; exit 1; }
silent_ip=198.18.0.6
LAB_SERVER_IP=$silent_ip lab_profile "$work/pki" "$work/silent.json" alice "$password" "$p12_password" ||
  { echo "wine connect: cannot make the profile" >&2; exit 1; }
sed 's/"server":"127\.0\.0\.1:443"/"server":"127.0.0.1:444"/' "$work/alice.json" >"$work/refused.json"

ip netns add "$ns"
ip -n "$ns" link set lo up
# Frames for $silent_ip go out on vxa to a fixed hardware address; vxb, its peer, takes them
# and drops them, so no answer ever comes.
ip -n "$ns" link add vxa type veth peer name vxb
ip -n "$ns" addr add 198.18.0.5/30 dev vxa
ip -n "$ns" link set vxa up
ip -n "$ns" link set vxb up
ip -n "$ns" neigh add "$silent_ip" lladdr 02:00:00:00:00:06 dev vxa nud permanent
ip netns exec "$ns" "$server_bin" --listen "$LAB_SERVER_IP:443" --cert "$work/pki/server.pem" \
  --key "$work/pki/server.key" --ca "$work/pki/ca.pem" --users "$work/users" --pool "$LAB_POOL" \
  --log-level debug --log-file "$work/server.log" --control "$work/control.sock" 2>>"$work/server.err" &
server_pid=$!
if ! lab_wait_for "$work/server.log" "listening on" 10; then
  echo "wine connect: vexlo-server did not start" >&2
  cat "$work/server.err" "$work/server.log" >&2 2>/dev/null || true
  exit 1
fi

# The prefix's wineserver and its helpers end before the display does.
status=0
winwork="Z:${work//\//\\}"
ip netns exec "$ns" env WINEPREFIX="$prefix" VEXLO_CONNECT_PROFILE="$winwork\\alice.json" \
  VEXLO_CONNECT_SILENT_PROFILE="$winwork\\silent.json" VEXLO_CONNECT_REFUSED_PROFILE="$winwork\\refused.json" \
  timeout 300 xvfb-run -a bash -c '"$1" "$2"; rc=$?; timeout 30 wineserver -k 2>/dev/null; exit $rc' \
  run-connect "$here/scripts/wine-run.sh" "$driver" || status=$?

# The server side of the same attempt: the client's certificate and credentials were accepted.
if [ "$status" -eq 0 ] && ! grep -qF "tunnel opened for" "$work/server.log"; then
  echo "wine connect: the server did not open a tunnel" >&2
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "FAILED: wine connect (status $status); server log:" >&2
  cat "$work/server.log" >&2 || true
fi
exit "$status"
