#!/usr/bin/env bash
# The whole tunnel on one machine: vexlo-server in one network namespace, the vexlo client in
# another, joined by a veth pair (198.18.0.0/30). Shows the notifications, pings the server's
# tunnel address through the tunnel, shows the client's routes and traffic counters, then stops
# both and removes everything. Run as root from anywhere; touches nothing outside the two
# namespaces it creates.
#
# VEXLO_BUILD_DIR=DIR uses binaries already built in DIR and skips setup and build.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ "$(id -u)" -ne 0 ]; then
  echo "demo: run as root (network namespaces and TUN devices need it)" >&2
  exit 1
fi

if [ -z "${VEXLO_BUILD_DIR:-}" ]; then
  echo "== setup and build"
  bash scripts/setup.sh --linux
  cmake --preset linux >/dev/null
  cmake --build --preset linux --target vexlo vexlo-server
  build=$root/build/linux
else
  build=$(cd "$VEXLO_BUILD_DIR" && pwd)
fi
server_bin=$build/server/vexlo-server
client_bin=$build/client/cli/vexlo

# shellcheck source=scripts/lib/tunnel-lab.sh
source "$root/scripts/lib/tunnel-lab.sh"

lab=vxdemo$$
work=$(mktemp -d /tmp/vexlo-demo.XXXXXX)
server_pid=
client_pid=
cleanup() {
  [ -n "$client_pid" ] && lab_stop "$client_pid"
  [ -n "$server_pid" ] && lab_stop "$server_pid"
  lab_netns_down "$lab"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== certificates, user and profile (openssl CLI)"
lab_pki "$work"
password=$(openssl rand -hex 12)
p12_password=$(openssl rand -hex 12)
lab_adduser "$server_bin" "$work/users" alice "$password" || { echo "demo: cannot add the user" >&2; exit 1; }
lab_profile "$work" "$work/alice.json" alice "$password" "$p12_password"
echo "CA, server and client certificates in $work; profile $work/alice.json"

echo "== namespaces $lab-srv ($LAB_SERVER_IP) and $lab-cli ($LAB_CLIENT_IP)"
lab_netns_up "$lab"

echo "== vexlo-server"
ip netns exec "$lab-srv" "$server_bin" --listen "$LAB_SERVER_IP:443" --cert "$work/server.pem" \
  --key "$work/server.key" --ca "$work/ca.pem" --users "$work/users" --pool "$LAB_POOL" \
  --route 198.18.2.0/24 --dns 198.18.1.53 --log-file "$work/server.log" \
  --control "$work/control.sock" &
server_pid=$!
lab_wait_for "$work/server.log" "listening on" 10 || { cat "$work/server.log"; exit 1; }
grep -F "listening on" "$work/server.log"

echo "== vexlo connect (notifications follow)"
ip netns exec "$lab-cli" "$client_bin" connect "$work/alice.json" --log-file "$work/client.log" \
  >"$work/notifications" </dev/null &
client_pid=$!
if ! lab_wait_for "$work/notifications" "VPN is now connected" 20; then
  cat "$work/notifications" "$work/client.log"
  exit 1
fi
sed 's/^/  vexlo: /' "$work/notifications"

tun=$(lab_tun_name "$lab-cli")
echo "== ping $LAB_SERVER_TUN_IP through $tun"
ip netns exec "$lab-cli" ping -c 3 -i 0.2 -W 2 "$LAB_SERVER_TUN_IP"

echo "== client routes"
ip -n "$lab-cli" route show
echo "== client tun device counters"
ip -n "$lab-cli" -s link show dev "$tun"

echo "== stopping the client (SIGTERM)"
lab_stop "$client_pid" 15
client_pid=
sed 's/^/  vexlo: /' "$work/notifications"
echo "== client routes after the stop"
ip -n "$lab-cli" route show

echo "== stopping the server (SIGTERM)"
lab_stop "$server_pid" 15
server_pid=
echo "== done; namespaces and files are removed"
