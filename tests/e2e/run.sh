#!/usr/bin/env bash
# End-to-end suite: vexlo-server and the vexlo client in network namespaces that each case
# creates (addresses from 198.18.0.0/15 only). Prints "PASS name" or "FAIL name" per case and
# "N passed, N failed" at the end; exits non-zero on any failure. Every wait is bounded.
#
# usage: tests/e2e/run.sh BUILD_DIR     (as root)
# Without root, /dev/net/tun or a tool it uses, the suite is skipped (exit 77), and under CI
# (CI=true) it fails instead (scripts/lib/tier.sh).
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
# shellcheck source=scripts/lib/tier.sh
source "$root/scripts/lib/tier.sh"
tier_need_root e2e
tier_need_tools e2e ip ping openssl base64 unshare nsenter dpkg-deb cmp sha256sum nft mkfifo
server_bin=$build/server/vexlo-server
client_bin=$build/client/cli/vexlo
for bin in "$server_bin" "$client_bin"; do
  [ -x "$bin" ] || { echo "e2e: $bin is missing; build the vexlo and vexlo-server targets" >&2; exit 2; }
done

# The pam_wrapper preload for the PAM case (Debian: libpam-wrapper).
pam_wrapper=$(ls /usr/lib/*/libpam_wrapper.so 2>/dev/null | head -n 1)
# shellcheck source=scripts/lib/tunnel-lab.sh
source "$root/scripts/lib/tunnel-lab.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/vexlo-e2e.XXXXXX")
# The clients' control sockets: a folder of this run's own, so that runs side by side (and a
# tunnel of the host) never meet over a name.
export VEXLO_RUN_DIR=$work/run
labs=()
pids=()
cleanup() {
  local pid lab
  for pid in "${pids[@]}"; do lab_stop "$pid" 5; done
  for lab in "${labs[@]}"; do lab_netns_down "$lab"; ip netns del "$lab-rad" 2>/dev/null; done
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- fixtures -------------------------------------------------------------------------------

lab_pki "$work/pki" || { echo "e2e: cannot make certificates" >&2; exit 1; }
password=$(openssl rand -hex 12)
p12_password=$(openssl rand -hex 12)
lab_adduser "$server_bin" "$work/users" alice "$password" --iterations 20000 || { echo "e2e: cannot add the user" >&2; exit 1; }
{ lab_profile "$work/pki" "$work/good.json" alice "$password" "$p12_password" &&
  lab_profile "$work/pki" "$work/wrong.json" alice "not-$password" "$p12_password" &&
  lab_profile "$work/pki" "$work/nopass.json" alice "$password" "$p12_password" password; } ||
  { echo "e2e: cannot make the profiles" >&2; exit 1; }

case_no=0
notes=()
lab=
server_pid=
client_pid=
dns_holder=
status=
name=
fail_reason=

# new_lab: fresh namespaces for the current case.
new_lab() {
  case_no=$((case_no + 1))
  lab=vxe$$n$case_no
  labs+=("$lab")
  lab_netns_up "$lab"
}

# start_server TAG [--other-ca] [--pam DIR SERVICE] [--no-users] [flags...]: vexlo-server in
# the current lab's server namespace. --pam: passwords checked by PAM's SERVICE from DIR, loaded
# by the pam_wrapper preload (the host's /etc/pam.d is never read), instead of the users file;
# --no-users: another back end, named in the flags, checks them.
start_server() {
  local tag=$1 cert=server
  local login=(--users "$work/users") preload=()
  shift
  if [ "${1:-}" = --other-ca ]; then cert=other-server; shift; fi
  if [ "${1:-}" = --pam ]; then
    login=(--auth "pam:$3")
    preload=(env LD_PRELOAD="$pam_wrapper" PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$2")
    shift 3
  fi
  # Another back end checks the passwords (its flags follow): no users file.
  if [ "${1:-}" = --no-users ]; then login=(); shift; fi
  ip netns exec "$lab-srv" "${preload[@]}" "$server_bin" --listen "$LAB_SERVER_IP:443" --cert "$work/pki/$cert.pem" \
    --key "$work/pki/$cert.key" --ca "$work/pki/ca.pem" "${login[@]}" --pool "$LAB_POOL" \
    --route 0.0.0.0/0 --route "$LAB_SERVER_IP/32" --route 198.18.2.0/24 --dns 198.18.1.53 \
    --log-level debug --log-file "$work/$name-$tag-server.log" --control "$work/ctl-$case_no-$tag.sock" "$@" \
    2>>"$work/$name-$tag-server.err" &
  server_pid=$!
  pids+=("$server_pid")
  lab_wait_for "$work/$name-$tag-server.log" "listening on" 10
}

# start_client PROFILE [flags...]: vexlo in the client namespace; notifications in $out.
start_client() {
  local profile=$1
  shift
  out=$work/$name.out
  ip netns exec "$lab-cli" "$client_bin" connect "$profile" --log-level debug \
    --log-file "$work/$name-client.log" "$@" >"$out" 2>"$work/$name-client.err" </dev/null &
  client_pid=$!
  pids+=("$client_pid")
}

# wait_exit PID SECONDS: waits for PID to end and sets status to its exit status ("timeout"
# if it is still running). Not in a subshell: only this shell can reap its children.
wait_exit() {
  local pid=$1 i
  status=timeout
  for ((i = 0; i < $2 * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && return
  wait "$pid"
  status=$?
}

count() { grep -cF -- "$2" "$1" 2>/dev/null || true; }
fail() { fail_reason=$*; return 1; }
client_routes() { ip -n "$lab-cli" route show; }
tun_gone() { [ -z "$(lab_tun_name "$lab-cli")" ]; }
connected() { lab_wait_for "$out" "VPN is now connected" "${1:-20}" || fail "no \"VPN is now connected\""; }
# connected_again SECONDS: waits until a second "VPN is now connected" has come.
connected_again() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    [ "$(count "$out" "VPN is now connected")" -ge 2 ] && return 0
    sleep 0.1
  done
  fail "did not come back: $(tr '\n' '|' <"$out")"
}

# expect_stop_in_order SIGNAL ROUTES: sends SIGSIGNAL to the client and expects it to exit 0
# within 15 s, saying "VPN is now disconnected", with no tun device and the routes as ROUTES.
expect_stop_in_order() {
  kill "-$1" "$client_pid"
  wait_exit "$client_pid" 15
  [ "$status" = 0 ] || fail "exit status $status after SIG$1, expected 0" || return
  grep -qxF "VPN is now disconnected" "$out" || fail "no \"VPN is now disconnected\"" || return
  tun_gone || fail "tun device left behind" || return
  [ "$(client_routes)" = "$2" ] || fail "routes left behind: $(client_routes)"
}

# --- cases ----------------------------------------------------------------------------------

# shellcheck source=tests/e2e/radius.sh
source "$root/tests/e2e/radius.sh"

case_ping_both_ways() {
  new_lab
  start_server main || fail "server did not start" || return
  start_client "$work/good.json"
  connected || return
  ip netns exec "$lab-cli" ping -c 2 -i 0.2 -W 2 "$LAB_SERVER_TUN_IP" >/dev/null || fail "client cannot ping the server" || return
  ip netns exec "$lab-srv" ping -c 2 -i 0.2 -W 2 "$LAB_CLIENT_TUN_IP" >/dev/null || fail "server cannot ping the client" || return
  lab_stop "$client_pid" 15
  lab_stop "$server_pid" 15
}

case_routes_while_connected_and_none_after_stop() {
  new_lab
  local before routes tun
  before=$(client_routes)
  start_server main || fail "server did not start" || return
  start_client "$work/good.json"
  connected || return
  tun=$(lab_tun_name "$lab-cli")
  routes=$(client_routes)
  grep -q "^0.0.0.0/1 via $LAB_SERVER_TUN_IP dev $tun" <<<"$routes" || fail "no 0.0.0.0/1 via the tunnel: $routes" || return
  grep -q "^128.0.0.0/1 via $LAB_SERVER_TUN_IP dev $tun" <<<"$routes" || fail "no 128.0.0.0/1 via the tunnel" || return
  grep -q "^198.18.2.0/24 via $LAB_SERVER_TUN_IP dev $tun" <<<"$routes" || fail "pushed 198.18.2.0/24 missing" || return
  grep -q "^$LAB_SERVER_IP via $LAB_SERVER_IP dev $lab-c" <<<"$routes" || fail "no /32 server route via the default gateway" || return
  grep -q "^$LAB_SERVER_IP via .* rto_min lock 10ms quickack 1" <<<"$routes" ||
    fail "the server route lacks the tunnel connection's attributes: $routes" || return
  grep -q "^$LAB_CLIENT_TUN_IP " <<<"$routes" && { fail "the route to the client's own address was installed"; return; }
  kill -TERM "$client_pid"
  wait_exit "$client_pid" 15
  [ "$status" = 0 ] || fail "alice's client exit status $status after SIGTERM, expected 0" || return
  lab_stop "$server_pid" 15
}

case_server_restart_reconnects() {
  new_lab
  start_server first || fail "server did not start" || return
  start_client "$work/good.json"
  connected || return
  lab_stop "$server_pid" 15
  lab_wait_for "$out" "VPN connection lost, reconnecting..." 10 || fail "no reconnect notification" || return
  start_server second || fail "server did not restart" || return
  connected_again 30 || return
  ip netns exec "$lab-cli" ping -c 1 -W 2 "$LAB_SERVER_TUN_IP" >/dev/null || fail "no traffic after the reconnect" || return
  lab_stop "$client_pid" 15
  lab_stop "$server_pid" 15
}

case_credentials_refused() {
  new_lab
  start_server main || fail "server did not start" || return
  start_client "$work/wrong.json"
  wait_exit "$client_pid" 20
  [ "$status" = 3 ] || fail "exit status $status, expected 3" || return
  grep -qxF "VPN authentication failed" "$out" || fail "no \"VPN authentication failed\"" || return
  [ "$(count "$out" "Establishing VPN connection...")" = 1 ] || fail "a new attempt was made" || return
  tun_gone || fail "tun device left behind" || return
  lab_stop "$server_pid" 15
}

case_untrusted_server_retries_until_limit() {
  new_lab
  local log waits
  start_server main --other-ca || fail "server did not start" || return
  start_client "$work/good.json" --max-retries 3
  wait_exit "$client_pid" 30
  [ "$status" = 5 ] || fail "exit status $status, expected 5" || return
  log=$work/$name-client.log
  mapfile -t waits < <(waits_logged)
  ((${#waits[@]} == 2)) && within "${waits[0]}" 1.5 2.5 && within "${waits[1]}" 3 5 ||
    fail "no growing delays, spread by up to a quarter: ${waits[*]}" || return
  [ "$(count "$log" "error reconnecting: ")" = 3 ] || fail "expected 3 attempts" || return
  # Told once that a retry follows (and perhaps that nothing more is tried), nothing else.
  [ "$(grep -cvxF -e "VPN connection lost, reconnecting..." -e "VPN is now disconnected" "$out")" = 0 ] &&
    [ "$(count "$out" "VPN connection lost, reconnecting...")" = 1 ] ||
    fail "unexpected notifications: $(tr '\n' '|' <"$out")" || return
  lab_stop "$server_pid" 15
}

# now: seconds since the epoch, to the millisecond; since T: seconds from T to now.
now() { date +%s.%3N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
# note TEXT: a figure measured by the case, printed under its PASS line.
note() { notes+=("$*"); }

# waits_logged: the retry waits of the client's log, in seconds, one a line.
waits_logged() { sed -nE 's/.*msg="waiting ([0-9.]+) seconds\.\.\.".*/\1/p' "$work/$name-client.log"; }
# within VALUE LOW HIGH: LOW <= VALUE <= HIGH.
within() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v >= lo && v <= hi) }'; }

# The server killed and started again: vexlo says the tunnel was lost, shows "reconnecting"
# with the cause and the next attempt, retries on the spread schedule (2 s, then 4 s, each
# within a quarter) and carries traffic again.
case_server_killed_reconnects_on_the_schedule() {
  new_lab
  local t0 json check waits
  start_server first || fail "server did not start" || return
  start_client "$work/good.json"
  connected || return
  t0=$(now)
  { kill -KILL "$server_pid" && wait "$server_pid"; } 2>/dev/null
  lab_wait_for "$out" "VPN connection lost, reconnecting..." 5 || fail "no reconnect notification" || return
  grep -qF 'msg="connection lost: ' "$work/$name-client.log" || fail "the loss was not logged" || return
  # The first redial finds nobody listening; the wait after it is the schedule's second.
  lab_wait_for "$work/$name-client.log" "error reconnecting: " 5 || fail "no redial within 5 s" || return
  control status good --json
  [ "$ctl_status" = 0 ] || fail "status --json: exit $ctl_status: $(cat "$work/$name.ctl.err")" || return
  json=$(cat "$work/$name.ctl")
  check=$(/usr/bin/python3 -c '
import json, sys, time
s = json.loads(sys.argv[1])
ok = s["state"] == "reconnecting" and "refused" in s["last_error"] and time.time() - 1 <= s["next_attempt"] <= time.time() + 6
print("ok" if ok else "bad")
' "$json")
  [ "$check" = ok ] || fail "status while reconnecting: $json" || return
  start_server second || fail "server did not restart" || return
  connected_again 15 || return
  note "server killed: connected again $(since "$t0") s after the kill"
  ip netns exec "$lab-cli" ping -c 1 -W 2 "$LAB_SERVER_TUN_IP" >/dev/null || fail "no traffic after the reconnect" || return
  grep -q '^Fatal error' "$out" && { fail "a fatal error was shown: $(tr '\n' '|' <"$out")"; return; }
  mapfile -t waits < <(waits_logged)
  ((${#waits[@]} >= 2)) && within "${waits[0]}" 1.5 2.5 && within "${waits[1]}" 3 5 ||
    fail "waits not on the spread schedule: ${waits[*]}" || return
  note "server killed: retry waits ${waits[*]} s"
  lab_stop "$client_pid" 15
  lab_stop "$server_pid" 15
}

case_server_killed_without_reconnect_exits_4() {
  new_lab
  local before
  before=$(client_routes)
  start_server main || fail "server did not start" || return
  start_client "$work/good.json" --no-reconnect
  connected || return
  { kill -KILL "$server_pid" && wait "$server_pid"; } 2>/dev/null
  wait_exit "$client_pid" 20
  [ "$status" = 4 ] || fail "exit status $status, expected 4" || return
  grep -q '^Fatal error: .' "$out" || fail "no \"Fatal error: \" with a cause" || return
  grep -qF "VPN connection lost, reconnecting..." "$out" && { fail "it said it would reconnect"; return; }
  [ "$(count "$out" "Establishing VPN connection...")" = 1 ] || fail "it reconnected" || return
  tun_gone || fail "tun device left behind" || return
  [ "$(client_routes)" = "$before" ] || fail "routes left behind: $(client_routes)" || return
}

# silence_path: from now on each namespace drops, as it arrives, every packet of the tunnel's
# outer connection from the other side: no reset, no ICMP, as on a path that went dead. The
# rules go with the namespaces.
silence_path() {
  ip netns exec "$lab-cli" nft add table inet vexlo_e2e &&
    ip netns exec "$lab-cli" nft add chain inet vexlo_e2e input '{ type filter hook input priority 0; }' &&
    ip netns exec "$lab-cli" nft add rule inet vexlo_e2e input ip saddr "$LAB_SERVER_IP" tcp sport 443 drop &&
    ip netns exec "$lab-srv" nft add table inet vexlo_e2e &&
    ip netns exec "$lab-srv" nft add chain inet vexlo_e2e input '{ type filter hook input priority 0; }' &&
    ip netns exec "$lab-srv" nft add rule inet vexlo_e2e input ip saddr "$LAB_CLIENT_IP" tcp dport 443 drop
}

# The path goes silent, under traffic (a ping through the tunnel five times a second) and
# idle: the client takes it for a lost connection within 20 s (busy) or 45 s (idle) and says
# it reconnects; the server ends the session and frees the address within 45 s.
case_silent_path_is_noticed() {
  local mode t0 pinger client_limit counters lines log i base=$name name
  for mode in busy idle; do
    name=$base-$mode  # each run's own files
    new_lab
    log=$work/$name-$mode-server.log
    pinger=
    start_server "$mode" || fail "$mode: server did not start" || return
    start_client "$work/good.json"
    connected || return
    client_limit=45
    if [ "$mode" = busy ]; then
      client_limit=20
      ip netns exec "$lab-cli" ping -i 0.2 -W 1 -w 60 "$LAB_SERVER_TUN_IP" >/dev/null 2>&1 &
      pinger=$!
      pids+=("$pinger")
      sleep 1
    fi
    t0=$(now)
    silence_path || fail "$mode: cannot add the drop rules" || return
    lab_wait_for "$work/$name-client.log" 'msg="connection lost: ' "$client_limit" ||
      fail "$mode: the client did not notice within $client_limit s" || return
    note "silent path, $mode: the client noticed after $(since "$t0") s"
    lab_wait_for "$log" "client session ended: " 45 || fail "$mode: the server kept the session 45 s" || return
    note "silent path, $mode: the server ended the session after $(since "$t0") s"
    lines=$(count "$log" "msg=counters")
    kill -USR1 "$server_pid"
    for ((i = 0; i < 50; i++)); do
      [ "$(count "$log" "msg=counters")" -gt "$lines" ] && break
      sleep 0.1
    done
    counters=$(grep -F "msg=counters" "$log" | tail -n1)
    [ "$(count "$log" "msg=counters")" -gt "$lines" ] && grep -qE ' addresses=0 ' <<<"$counters" ||
      fail "$mode: the address was kept: $counters" || return
    grep -qxF "VPN connection lost, reconnecting..." "$out" || fail "$mode: no reconnect notification" || return
    grep -q '^Fatal error' "$out" && { fail "$mode: a fatal error was shown"; return; }
    [ -n "$pinger" ] && lab_stop "$pinger" 1
    lab_stop "$client_pid" 15
    lab_stop "$server_pid" 15
    lab_netns_down "$lab"
  done
}

case_version_0_server_carries_traffic() {
  new_lab
  start_server main --protocol-version 0 || fail "server did not start" || return
  start_client "$work/good.json"
  connected || return
  grep -qF 'server protocol version: 0' "$work/$name-client.log" || fail "client did not see version 0" || return
  ip netns exec "$lab-cli" ping -c 2 -i 0.2 -W 2 "$LAB_SERVER_TUN_IP" >/dev/null || fail "no traffic" || return
  lab_stop "$client_pid" 15
  lab_stop "$server_pid" 15
}

# stream_through FROM_NS TO_NS TO_ADDRESS: 8 MiB over one TCP connection from one namespace to
# the other through the tunnel; fails unless the receiver counts and hashes what was sent.
stream_through() {
  local sink_out=$work/$name-sink-$1 sent got sink_pid
  ip netns exec "$2" /usr/bin/python3 "$root/tests/e2e/stream.py" sink "$3" 5001 >"$sink_out" 2>>"$work/$name-stream.err" &
  sink_pid=$!
  pids+=("$sink_pid")
  lab_wait_for "$sink_out" listening 10 || fail "the receiving end did not start" || return
  sent=$(ip netns exec "$1" timeout 60 /usr/bin/python3 "$root/tests/e2e/stream.py" source "$3" 5001 8388608 \
    2>>"$work/$name-stream.err") || fail "sending from $1 failed" || return
  wait_exit "$sink_pid" 30
  got=$(tail -n 1 "$sink_out")
  [ "$status" = 0 ] && [ "$sent" = "$got" ] || fail "from $1: sent \"$sent\", received \"$got\" (status $status)"
}

# TCP streams each way arrive whole, whichever side's TUN device has segmentation offload:
# large reads are split into the wire's packets and runs of segments are written as one on
# one side, while the other side reads and writes packet by packet.
case_tcp_streams_arrive_whole() {
  local mode
  for mode in both client-only server-only; do
    new_lab
    if [ "$mode" = client-only ]; then
      VEXLO_TUN_OFFLOAD=0 start_server "$mode" || fail "server did not start" || return
    else
      start_server "$mode" || fail "server did not start" || return
    fi
    if [ "$mode" = server-only ]; then
      VEXLO_TUN_OFFLOAD=0 start_client "$work/good.json"
    else
      start_client "$work/good.json"
    fi
    connected || return
    local client_has=with server_has=with
    [ "$mode" = server-only ] && client_has=without
    [ "$mode" = client-only ] && server_has=without
    grep -qF "$client_has segmentation offload" "$work/$name-client.log" || fail "$mode: client device not $client_has offload" || return
    grep -qF "$server_has segmentation offload" "$work/$name-$mode-server.log" || fail "$mode: server device not $server_has offload" || return
    stream_through "$lab-cli" "$lab-srv" "$LAB_SERVER_TUN_IP" || { fail_reason="$mode: $fail_reason"; return 1; }
    stream_through "$lab-srv" "$lab-cli" "$LAB_CLIENT_TUN_IP" || { fail_reason="$mode: $fail_reason"; return 1; }
    lab_stop "$client_pid" 15
    lab_stop "$server_pid" 15
    lab_netns_down "$lab"
  done
}

case_missing_password_without_terminal() {
  new_lab
  start_client "$work/nopass.json"
  wait_exit "$client_pid" 10
  [ "$status" = 2 ] || fail "exit status $status, expected 2" || return
  grep -qF "not a terminal" "$work/$name-client.err" || fail "no clear message" || return
}

# blast NETNS DEST SECONDS: sends 1400-byte UDP datagrams to DEST:9 as fast as it can, for at
# most SECONDS, in the background; sets blast_pid.
blast() {
  ip netns exec "$1" timeout "$3" /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
payload = b"x" * 1400
while True:
    try:
        s.sendto(payload, (sys.argv[1], 9))
    except OSError:
        pass
' "$2" 2>/dev/null &
  blast_pid=$!
  pids+=("$blast_pid")
}

# A server that answers the open request with a close message is redialled on the retry
# schedule (2, 4, ... seconds), not in a tight loop.
case_close_before_open_is_paced() {
  new_lab
  local dials
  start_server main --close-on-open || fail "server did not start" || return
  start_client "$work/good.json"
  sleep 7  # the time under test: about three dials fit in it (at 0, 2 and 6 s)
  dials=$(count "$work/$name-main-server.log" "instead of answering its open request")
  [ "$dials" -ge 2 ] && [ "$dials" -le 4 ] || fail "$dials dials in 7 seconds" || return
  grep -qxF "VPN connection lost, reconnecting..." "$out" || fail "no retry notification" || return
  kill -TERM "$client_pid"
  wait_exit "$client_pid" 5
  [ "$status" = 0 ] || fail "exit status $status after SIGTERM during a retry wait, expected 0" || return
  tun_gone || fail "tun device left behind" || return
}

# The server stops reading (a wedged process: its socket buffers fill, then a zero window)
# while the client sends: SIGTERM still ends vexlo within 5 seconds, routes and device gone.
case_stalled_server_does_not_hold_the_client() {
  new_lab
  local before
  before=$(client_routes)
  start_server main || fail "server did not start" || return
  start_client "$work/good.json"
  connected || return
  kill -STOP "$server_pid"
  blast "$lab-cli" "$LAB_SERVER_TUN_IP" 20
  sleep 3  # lets the flood fill the connection's buffers
  kill -TERM "$client_pid"
  wait_exit "$client_pid" 5
  kill -CONT "$server_pid" 2>/dev/null
  lab_stop "$blast_pid" 1
  [ "$status" != timeout ] || fail "vexlo still running 5 seconds after SIGTERM" || return
  grep -qF "error sending close command to client: " "$work/$name-client.log" ||
    fail "the flood never blocked the connection, so the case proves nothing" || return
  tun_gone || fail "tun device left behind" || return
  [ "$(client_routes)" = "$before" ] || fail "routes left behind: $(client_routes)" || return
}

# A client stops reading while the server sends to it: SIGTERM still ends vexlo-server within
# 5 seconds.
case_stalled_client_does_not_hold_the_server() {
  new_lab
  start_server main || fail "server did not start" || return
  start_client "$work/good.json"
  connected || return
  kill -STOP "$client_pid"
  blast "$lab-srv" "$LAB_CLIENT_TUN_IP" 20
  sleep 3
  kill -TERM "$server_pid"
  wait_exit "$server_pid" 5
  kill -CONT "$client_pid" 2>/dev/null
  lab_stop "$blast_pid" 1
  [ "$status" != timeout ] || fail "vexlo-server still running 5 seconds after SIGTERM" || return
  grep -qF "error sending close command to client: " "$work/$name-main-server.log" ||
    fail "the flood never blocked the connection, so the case proves nothing" || return
  grep -qF "server stopped" "$work/$name-main-server.log" || fail "the server did not stop in order" || return
}

# While nothing reads the server's TUN device (the server stopped), the kernel drops what the
# device's queue has no room for; the server's counters line shows the kernel's own figure.
case_device_drops_are_counted() {
  local dev kernel log
  new_lab
  start_server main || fail "server did not start" || return
  log=$work/$name-main-server.log
  start_client "$work/good.json"
  connected || return
  kill -STOP "$server_pid"
  blast "$lab-srv" "$LAB_CLIENT_TUN_IP" 1
  sleep 1.5
  lab_stop "$blast_pid" 3
  kill -CONT "$server_pid"
  dev=$(lab_tun_name "$lab-srv")
  server_counters "$log" || return
  kernel=$(ip netns exec "$lab-srv" cat "/sys/class/net/$dev/statistics/tx_dropped")
  [ "${kernel:-0}" -gt 0 ] || fail "the kernel dropped nothing on $dev, so the case proves nothing" || return
  grep -qE "(^| )device_tx_dropped=$kernel( |$)" <<<"$counters" ||
    fail "the kernel dropped $kernel packets on $dev, the counters say otherwise: $counters" || return
  note "$kernel packets dropped by the kernel on $dev while the server was stopped"
}

case_sighup_disconnects_in_order() {
  new_lab
  local before
  before=$(client_routes)
  start_server main || fail "server did not start" || return
  start_client "$work/good.json"
  connected || return
  expect_stop_in_order HUP "$before" || return
  lab_stop "$server_pid" 15
}

# notify_listener SOCKET LOG OUT: receives readiness datagrams on SOCKET for at most 40 s; each
# one becomes a line in LOG (its lines joined by '|'), with " connected=yes|no" telling whether
# OUT held "VPN is now connected" when it arrived. Ends after STOPPING=1.
notify_listener() {
  /usr/bin/python3 "$root/tests/support/notify_listener.py" "$1" "$2" 40 STOPPING=1 "$3"
}

# The service unit's start command: options from a --config file, READY=1 to $NOTIFY_SOCKET
# only once connected, STOPPING=1 when SIGTERM comes.
case_readiness_reaches_the_service_manager() {
  new_lab
  local notify_log=$work/$name-notify.log listener_pid
  out=$work/$name.out
  printf '# as /etc/vexlo/NAME.conf\nmax-retries 3\nconnect-timeout 5\n' >"$work/$name.conf"
  notify_listener "$work/$name.sock" "$notify_log" "$out" &
  listener_pid=$!
  pids+=("$listener_pid")
  lab_wait_for "$notify_log" "bound" 10 || fail "notify listener did not start" || return
  start_server main || fail "server did not start" || return
  export NOTIFY_SOCKET=$work/$name.sock
  start_client "$work/good.json" --config "$work/$name.conf"
  unset NOTIFY_SOCKET
  connected || return
  lab_wait_for "$notify_log" "READY=1" 10 || fail "no READY=1" || return
  grep -q "^READY=1|STATUS=VPN is now connected connected=yes$" "$notify_log" ||
    fail "READY=1 not after \"VPN is now connected\": $(cat "$notify_log")" || return
  grep -q "READY=1.*connected=no" "$notify_log" && { fail "READY=1 before connecting: $(cat "$notify_log")"; return; }
  kill -TERM "$client_pid"
  wait_exit "$client_pid" 15
  [ "$status" = 0 ] || fail "exit status $status after SIGTERM, expected 0" || return
  grep -qx "STOPPING=1 connected=yes" "$notify_log" || fail "no STOPPING=1: $(cat "$notify_log")" || return
  wait_exit "$listener_pid" 5
  [ "$status" = 0 ] || fail "notify listener: status $status" || return
  lab_stop "$server_pid" 15
}

case_stop_while_the_profile_loads() {
  new_lab
  local fifo=$work/$name.fifo i
  mkfifo "$fifo"
  start_client "$fifo"  # no writer ever comes: the client waits for the profile
  # The log file is opened once the stop signals are taken, before the profile is read.
  for ((i = 0; i < 100; i++)); do
    [ -e "$work/$name-client.log" ] && break
    sleep 0.1
  done
  [ -e "$work/$name-client.log" ] || fail "the client did not start" || return
  kill -TERM "$client_pid"
  wait_exit "$client_pid" 10
  [ "$status" = 143 ] || fail "exit status $status after SIGTERM, expected 143" || return
  grep -qF "received SIGTERM before connecting, exiting" "$work/$name-client.log" || fail "the stop was not handled" || return
}

case_endless_profile_is_refused() {
  new_lab
  start_client /dev/zero
  wait_exit "$client_pid" 10
  [ "$status" = 2 ] || fail "exit status $status, expected 2" || return
  grep -qF "/dev/zero is larger than 1048576 bytes" "$work/$name-client.err" || fail "no clear message" || return
}

# Runs last: scans what every earlier case wrote, which must include client and server logs.
case_no_secret_in_any_log() {
  local file secret archive found='' hits logs
  logs=$(find "$work" -maxdepth 1 -type f -size +0 \( -name '*.log' -o -name '*.err' -o -name '*.out' \) | sort)
  grep -q -- '-client\.log$' <<<"$logs" && grep -q -- '-server\.log$' <<<"$logs" ||
    fail "no client and server logs to scan in $work: ${logs:-none}" || return
  for file in good wrong nopass; do
    archive=$(sed -nE 's/.*"pkcs12":"([^"]{48}).*/\1/p' "$work/$file.json")
    [ -n "$archive" ] || fail "no PKCS#12 archive in $file.json" || return
    for secret in "$password" "$p12_password" "$archive"; do
      hits=$(xargs -d '\n' grep -lF -- "$secret" <<<"$logs" | tr '\n' ' ')
      found+=$hits
    done
  done
  [ -z "$found" ] || fail "secret found in: $found"
}

# tasks_of PID / fds_of PID: the threads and open descriptors of a process.
tasks_of() { ls "/proc/$1/task" 2>/dev/null | wc -l; }
fds_of() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }

# server_counters LOG: asks the server for its counters (SIGUSR1) and sets counters to the
# new line in LOG, waiting at most 5 s for it.
server_counters() {
  local before i
  before=$(count "$1" "msg=counters")
  kill -USR1 "$server_pid"
  for ((i = 0; i < 50; i++)); do
    [ "$(count "$1" "msg=counters")" -gt "$before" ] && break
    sleep 0.1
  done
  [ "$(count "$1" "msg=counters")" -gt "$before" ] || fail "no counters line on SIGUSR1" || return
  counters=$(grep -F "msg=counters" "$1" | tail -n1)
}

# A flood of connections that never start TLS (from 24 addresses, reopened as the server
# closes them) and a burst of handshakes with a certificate of another CA: a real client still
# connects within a few seconds, refusals are logged at most once a second, and afterwards the
# server's threads and descriptors are back to their idle count.
case_flood_leaves_room_for_a_real_client() {
  new_lab
  local i sources= tls_sources= flood_pid idle_tasks idle_fds tasks fds log counters lines
  for ((i = 1; i <= 24; i++)); do
    ip -n "$lab-cli" addr add "198.18.4.$i/32" dev "$lab-c" || { fail "cannot add flood addresses"; return; }
    sources+="198.18.4.$i,"
  done
  for ((i = 1; i <= 8; i++)); do
    ip -n "$lab-cli" addr add "198.18.5.$i/32" dev "$lab-c" || { fail "cannot add flood addresses"; return; }
    tls_sources+="198.18.5.$i,"
  done
  ip -n "$lab-srv" route add 198.18.4.0/23 via "$LAB_CLIENT_IP" dev "$lab-s" ||
    { fail "cannot route the flood addresses"; return; }
  start_server main || fail "server did not start" || return
  log=$work/$name-main-server.log
  idle_tasks=$(tasks_of "$server_pid")
  idle_fds=$(fds_of "$server_pid")
  # The flood holds its connections 15 s; the rest is 300 handshakes in Python, which take
  # far longer on a loaded machine.
  ip netns exec "$lab-cli" timeout 120 /usr/bin/python3 "$root/tests/e2e/flood.py" --target "$LAB_SERVER_IP:443" \
    --sources "${sources%,}" --tls-sources "${tls_sources%,}" --idle 400 --hold 15 --bad-tls 300 \
    --cert "$work/pki/other-server.pem" --key "$work/pki/other-server.key" >"$work/$name-flood.out" 2>&1 &
  flood_pid=$!
  pids+=("$flood_pid")
  lab_wait_for "$work/$name-flood.out" "flooding:" 15 || fail "the flood did not start" || return
  start_client "$work/good.json"
  connected 8 || return
  ip netns exec "$lab-cli" ping -c 2 -i 0.2 -W 2 "$LAB_SERVER_TUN_IP" >/dev/null ||
    fail "no traffic during the flood" || return
  server_counters "$log" || return
  grep -qE 'refused_(evicted_handshakes|handshakes|source_handshakes)=[1-9]' <<<"$counters" ||
    fail "the flood met no limit: $counters" || return
  grep -qE ' sessions=1 ' <<<"$counters" || fail "the real client's tunnel is not counted: $counters" || return
  lab_stop "$client_pid" 15
  wait_exit "$flood_pid" 120
  [ "$status" = 0 ] || fail "flood exit status $status: $(tr '\n' '|' <"$work/$name-flood.out")" || return
  grep -qE '^tls: refused=300$' "$work/$name-flood.out" ||
    fail "a bad certificate got through: $(grep '^tls' "$work/$name-flood.out")" || return
  for ((i = 0; i < 200; i++)); do
    tasks=$(tasks_of "$server_pid")
    fds=$(fds_of "$server_pid")
    [ "$tasks" -le "$idle_tasks" ] && [ "$fds" -le "$idle_fds" ] && break
    sleep 0.1
  done
  [ "$tasks" -le "$idle_tasks" ] || fail "$tasks threads after the flood, $idle_tasks before" || return
  [ "$fds" -le "$idle_fds" ] || fail "$fds descriptors after the flood, $idle_fds before" || return
  # Refused connections are logged at most once a second (the flood lasts about 15 seconds).
  lines=$(count "$log" "refused connection from")
  [ "$lines" -ge 1 ] && [ "$lines" -le 25 ] || fail "$lines refusal lines" || return
  server_counters "$log" || return
  grep -qE ' sessions=0 ' <<<"$counters" && grep -qE ' handshakes=0 ' <<<"$counters" &&
    grep -qE ' connected=0 ' <<<"$counters" && grep -qE ' addresses=0 ' <<<"$counters" ||
    fail "state left after the flood: $counters" || return
  # Foreign certificates that reached the TLS check failed there; the others were refused before.
  grep -qE 'handshake_failures=[1-9]' <<<"$counters" ||
    fail "no foreign certificate was counted as a failed handshake: $counters" || return
  lab_stop "$server_pid" 15
}

# The same flood from the client's own address (many users behind one carrier NAT): past the
# source's handshake share the server ends that source's oldest silent handshake instead of
# turning the newcomer away, so the real client, which speaks TLS, gets in at its first try.
case_flood_from_the_clients_own_address() {
  new_lab
  local flood_pid counters started took
  start_server main || fail "server did not start" || return
  ip netns exec "$lab-cli" timeout 60 /usr/bin/python3 "$root/tests/e2e/flood.py" --target "$LAB_SERVER_IP:443" \
    --sources "$LAB_CLIENT_IP" --idle 400 --hold 10 --bad-tls 200 \
    --cert "$work/pki/other-server.pem" --key "$work/pki/other-server.key" >"$work/$name-flood.out" 2>&1 &
  flood_pid=$!
  pids+=("$flood_pid")
  lab_wait_for "$work/$name-flood.out" "flooding:" 15 || fail "the flood did not start" || return
  started=$(date +%s%N)
  start_client "$work/good.json"
  lab_wait_for "$out" "VPN is now connected" 8 20 || fail "no \"VPN is now connected\" within 8 s" || return
  took=$((($(date +%s%N) - started) / 1000000))
  echo "    connected $took ms after the flood began"
  [ "$(count "$work/$name-client.log" "starting new connection")" -eq 1 ] ||
    fail "the client needed more than one attempt" || return
  server_counters "$work/$name-main-server.log" || return
  grep -qE 'refused_evicted_handshakes=[1-9]' <<<"$counters" ||
    fail "the source's share was never reached: $counters" || return
  lab_stop "$client_pid" 15
  wait_exit "$flood_pid" 120
  [ "$status" = 0 ] || fail "flood exit status $status: $(tr '\n' '|' <"$work/$name-flood.out")" || return
  lab_stop "$server_pid" 15
}

# connected_as USER ADDRESS: connects with the case's profile of USER and expects the tunnel
# address ADDRESS; sets tun and routes.
connected_as() {
  start_client "$work/$name-$1.json"
  connected || return
  tun=$(lab_tun_name "$lab-cli")
  ip -n "$lab-cli" -4 addr show dev "$tun" | grep -qF "inet $2/" || fail "$1 did not get $2" || return
  routes=$(client_routes)
}

# Per-user settings: alice's file fixes her address and gives her routes instead of the
# server's; carol's file is bad: only she is refused, with a line naming her file and its
# line; bob has no file and gets the defaults.
case_per_user_settings_shape_each_tunnel() {
  new_lab
  local users=$work/$name-users conf=$work/$name-users.d tun routes user before
  before=$(client_routes)
  for user in alice bob carol; do
    lab_adduser "$server_bin" "$users" "$user" "$password" --iterations 20000 || fail "cannot add $user" || return
    lab_profile "$work/pki" "$work/$name-$user.json" "$user" "$password" "$p12_password" ||
      fail "cannot make $user's profile" || return
  done
  mkdir -p "$conf"
  printf 'address 198.18.1.7\nroute 198.18.3.0/24\nroute %s/32\n' "$LAB_SERVER_IP" >"$conf/alice"
  printf '# carol\naddress 198.18.9.9\n' >"$conf/carol"
  start_server main --users "$users" --user-config "$conf" || fail "server did not start" || return
  grep -qF "per-user settings from $conf: 1 fixed addresses" "$work/$name-main-server.log" ||
    fail "no line about the per-user settings" || return
  grep -qF "$conf/carol line 2: address 198.18.9.9 is not a host address of the pool" "$work/$name-main-server.log" ||
    fail "carol's bad file was not named at start" || return

  connected_as alice 198.18.1.7 || return
  grep -q "^198.18.3.0/24 via $LAB_SERVER_TUN_IP dev $tun" <<<"$routes" || fail "alice's route missing: $routes" || return
  grep -q "^0.0.0.0/1 " <<<"$routes" && { fail "alice got the server's default route: $routes"; return; }
  grep -q "^198.18.2.0/24 " <<<"$routes" && { fail "alice got the server's routes: $routes"; return; }
  ip netns exec "$lab-cli" ping -c 1 -W 2 "$LAB_SERVER_TUN_IP" >/dev/null || fail "alice cannot ping the server" || return
  expect_stop_in_order TERM "$before" || return

  start_client "$work/$name-carol.json"
  lab_wait_for "$work/$name-main-server.log" "refusing tunnel for user carol from $LAB_CLIENT_IP" 20 ||
    fail "carol was not refused" || return
  grep -F "refusing tunnel for user carol" "$work/$name-main-server.log" | grep -qF "$conf/carol line 2:" ||
    fail "the refusal does not name carol's file and line" || return
  tun_gone || fail "carol got a tunnel" || return
  lab_stop "$client_pid" 15

  connected_as bob 198.18.1.2 || return
  grep -q "^0.0.0.0/1 via $LAB_SERVER_TUN_IP dev $tun" <<<"$routes" || fail "bob lacks the server's routes: $routes" || return
  grep -q "^198.18.3.0/24 " <<<"$routes" && { fail "bob got alice's route: $routes"; return; }
  ip netns exec "$lab-cli" ping -c 1 -W 2 "$LAB_SERVER_TUN_IP" >/dev/null || fail "bob cannot ping the server" || return
  grep -qF "$password" "$work/$name-main-server.log" && { fail "a password in the server's log"; return; }
  lab_stop "$client_pid" 15
  lab_stop "$server_pid" 15
}

# A refusal other than a failed login is shown for what it is, and is not called an
# authentication failure.
case_refusal_is_named() {
  new_lab
  start_server main --refuse-code 5 || fail "server did not start" || return
  start_client "$work/good.json"
  wait_exit "$client_pid" 20
  [ "$status" = 4 ] || fail "exit status $status, expected 4" || return
  grep -qxF "Fatal error: the server refused the tunnel: this user has too many tunnels open (code 5)" "$out" ||
    fail "no clear notification: $(tr '\n' '|' <"$out")" || return
  grep -qF "VPN authentication failed" "$out" && { fail "called an authentication failure"; return; }
  tun_gone || fail "tun device left behind" || return
  lab_stop "$server_pid" 15
}

# control ARGS...: runs vexlo ARGS in the client namespace (it sends nothing on the network),
# bounded; its output in $work/$name.ctl, its errors in $work/$name.ctl.err, its exit status in
# ctl_status.
control() {
  ctl_status=0
  timeout 30 ip netns exec "$lab-cli" "$client_bin" "$@" >"$work/$name.ctl" 2>"$work/$name.ctl.err" </dev/null ||
    ctl_status=$?
}

# silent_client SOCKET: a client of the control socket that connects and never sends, for at
# most 30 s, in the background; sets silent_pid.
silent_client() {
  /usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
time.sleep(30)
' "$1" &
  silent_pid=$!
  pids+=("$silent_pid")
}

# status, list and disconnect against a running tunnel; a second connect of the same name is
# refused; a client that never speaks holds nothing up.
case_status_list_and_disconnect() {
  new_lab
  local before json check
  before=$(client_routes)
  start_server main || fail "server did not start" || return
  start_client "$work/good.json"
  connected || return
  silent_client "$VEXLO_RUN_DIR/good.sock"
  ip netns exec "$lab-cli" ping -c 3 -i 0.2 -W 2 "$LAB_SERVER_TUN_IP" >/dev/null || fail "client cannot ping the server" || return

  control status good --json
  [ "$ctl_status" = 0 ] || fail "status --json: exit $ctl_status: $(cat "$work/$name.ctl.err")" || return
  json=$(cat "$work/$name.ctl")
  check=$(/usr/bin/python3 -c '
import json, sys
s = json.loads(sys.argv[1])
server_ip, client_tun, server_tun, tun = sys.argv[2:6]
routes = [(r["destination"], r["gateway"], r["interface"]) for r in s["routes"]]
problems = []
def want(ok, what):
    if not ok: problems.append(what)
want(s["name"] == "good", "name")
want(s["state"] == "Connected", "state " + s["state"])
want(s["server"] == server_ip + ":443", "server " + s["server"])
want(s["tunnel_interface"] == tun, "interface " + s["tunnel_interface"])
want(s["tunnel_address"].split("/")[0] == client_tun, "address " + s["tunnel_address"])
want(("198.18.2.0/24", server_tun, tun) in routes, "no pushed route in %r" % routes)
want(("0.0.0.0/1", server_tun, tun) in routes and ("128.0.0.0/1", server_tun, tun) in routes, "no half-space routes")
want(s["packets_out"] >= 3 and s["packets_in"] >= 3, "packets %d out, %d in" % (s["packets_out"], s["packets_in"]))
want(s["bytes_out"] >= 3 * 84 and s["bytes_in"] >= 3 * 84, "bytes %d out, %d in" % (s["bytes_out"], s["bytes_in"]))
want(s["connected_since"] > 0 and s["connected_seconds"] >= 0, "time connected")
want(s["last_error"] == "", "last error " + s["last_error"])
print("; ".join(problems))
' "$json" "$LAB_SERVER_IP" "$LAB_CLIENT_TUN_IP" "$LAB_SERVER_TUN_IP" "$(lab_tun_name "$lab-cli")" 2>&1)
  [ -z "$check" ] || fail "status --json: $check: $json" || return

  control status  # the only tunnel running needs no name
  [ "$ctl_status" = 0 ] && grep -qx "state: *Connected" "$work/$name.ctl" || fail "status: $(cat "$work/$name.ctl"*)" || return
  control list
  [ "$ctl_status" = 0 ] && grep -q "^good  *Connected  *$LAB_SERVER_IP:443  *$LAB_CLIENT_TUN_IP/" "$work/$name.ctl" ||
    fail "list: $(cat "$work/$name.ctl"*)" || return

  # The same name again is refused at once; the running tunnel is untouched.
  timeout 30 ip netns exec "$lab-cli" "$client_bin" connect "$work/good.json" >"$work/$name.second.out" \
    2>"$work/$name.second.err" </dev/null
  status=$?
  [ "$status" = 2 ] || fail "second connect: exit $status, expected 2" || return
  grep -qxF 'vexlo: a tunnel named "good" is already running' "$work/$name.second.err" ||
    fail "second connect: $(cat "$work/$name.second.err")" || return

  control disconnect good
  [ "$ctl_status" = 0 ] || fail "disconnect: exit $ctl_status: $(cat "$work/$name.ctl.err")" || return
  wait_exit "$client_pid" 15
  [ "$status" = 0 ] || fail "exit status $status after disconnect, expected 0" || return
  grep -qxF "VPN is now disconnected" "$out" || fail "no \"VPN is now disconnected\"" || return
  tun_gone || fail "tun device left behind" || return
  [ "$(client_routes)" = "$before" ] || fail "routes left behind: $(client_routes)" || return
  [ ! -e "$VEXLO_RUN_DIR/good.sock" ] || fail "control socket left behind" || return
  control status good
  [ "$ctl_status" = 1 ] && grep -qxF 'vexlo: no tunnel named "good" is running' "$work/$name.ctl.err" ||
    fail "status after the end: exit $ctl_status: $(cat "$work/$name.ctl.err")" || return
  lab_stop "$silent_pid" 5
  lab_stop "$server_pid" 15
}

# A socket left by a client that was killed is taken over by the next one of that name, which
# is then stopped in order by SIGTERM.
case_stale_control_socket_is_replaced() {
  new_lab
  local before
  before=$(client_routes)
  start_server main || fail "server did not start" || return
  mkdir -p "$VEXLO_RUN_DIR"
  /usr/bin/python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$VEXLO_RUN_DIR/work.sock"
  start_client "$work/good.json" --name work
  connected || return
  control status work
  [ "$ctl_status" = 0 ] || fail "status: exit $ctl_status: $(cat "$work/$name.ctl.err")" || return
  [ "$(stat -c %a "$VEXLO_RUN_DIR/work.sock")" = 600 ] || fail "socket mode $(stat -c %a "$VEXLO_RUN_DIR/work.sock")" || return
  kill -TERM "$client_pid"
  wait_exit "$client_pid" 15
  [ "$status" = 0 ] || fail "alice's client exit status $status after SIGTERM, expected 0" || return
  [ ! -e "$VEXLO_RUN_DIR/work.sock" ] || fail "control socket left behind" || return
  lab_stop "$server_pid" 15
}

# --- Debian package files, unpacked, never installed -----------------------------------------

# unpack_package PACKAGE: unpacks Debian's package file of PACKAGE once into $work/PACKAGE, from
# scripts/setup.sh's cache or else fetched from Debian's archive into the build folder.
unpack_package() {
  local pkg=$1 deb cache=${VEXLO_CACHE:-/var/cache/vexlo-build}
  [ -d "$work/$pkg" ] && return 0
  deb=$(ls "$cache/debs/${pkg}_"*.deb "$build/e2e-debs/${pkg}_"*.deb 2>/dev/null | head -n1)
  if [ -z "$deb" ]; then
    mkdir -p "$build/e2e-debs"
    (cd "$build/e2e-debs" && timeout 600 apt-get download -q "$pkg" >/dev/null 2>&1)
    deb=$(ls "$build/e2e-debs/${pkg}_"*.deb 2>/dev/null | head -n1)
  fi
  [ -n "$deb" ] || fail "no $pkg package file (scripts/setup.sh fetches it)" || return
  { dpkg-deb -x "$deb" "$work/$pkg.partial" && mv "$work/$pkg.partial" "$work/$pkg"; } || fail "cannot unpack $deb"
}

# --- metrics scraped by a real Prometheus ---------------------------------------------------
#
# Debian's prometheus package file, never installed (its package would start a server of its
# own): unpacked once, then Prometheus runs in the server's namespace, scraping the server's
# metrics listener every second, and promtool checks the raw text.
prometheus_root=
prepare_prometheus() { unpack_package prometheus && prometheus_root=$work/prometheus; }

# prom_query EXPR: the value of the first sample of an instant query to the case's Prometheus,
# or nothing.
prom_query() {
  ip netns exec "$lab-srv" python3 - "$1" <<'PY' 2>/dev/null
import json, sys, urllib.parse, urllib.request
url = "http://127.0.0.1:9090/api/v1/query?" + urllib.parse.urlencode({"query": sys.argv[1]})
result = json.load(urllib.request.urlopen(url, timeout=2))["data"]["result"]
print(result[0]["value"][1] if result else "")
PY
}

case_metrics_scraped_by_prometheus() {
  prepare_prometheus || return
  new_lab
  local metrics=$LAB_SERVER_IP:9100 prom_pid i sessions packets logins
  start_server main --metrics "$metrics" --metrics-per-user || fail "server did not start" || return
  start_client "$work/good.json"
  connected || return
  ip netns exec "$lab-cli" ping -c 3 -i 0.2 -W 2 "$LAB_SERVER_TUN_IP" >/dev/null || fail "no traffic through the tunnel" || return
  ip netns exec "$lab-srv" python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' \
    "http://$metrics/metrics" >"$work/$name.metrics" || fail "no answer on /metrics" || return
  "$prometheus_root/usr/bin/promtool" check metrics <"$work/$name.metrics" >"$work/$name.promtool" 2>&1 ||
    fail "promtool check metrics: $(head -n 5 "$work/$name.promtool")" || return
  printf 'global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: vexlo\n    static_configs:\n      - targets: ["%s"]\n' \
    "$metrics" >"$work/$name-prometheus.yml"
  ip netns exec "$lab-srv" "$prometheus_root/usr/bin/prometheus" --config.file="$work/$name-prometheus.yml" \
    --storage.tsdb.path="$work/$name-tsdb" --web.listen-address=127.0.0.1:9090 \
    >"$work/$name-prometheus.log" 2>&1 </dev/null &
  prom_pid=$!
  pids+=("$prom_pid")
  for ((i = 0; i < 300; i++)); do
    sessions=$(prom_query 'vexlo_server_sessions{job="vexlo"}')
    packets=$(prom_query 'vexlo_server_packets_in_total{job="vexlo"}')
    logins=$(prom_query 'vexlo_server_login_duration_seconds_count{job="vexlo"}')
    [ "$sessions" = 1 ] && [ "${packets:-0}" -ge 3 ] 2>/dev/null && [ "$logins" = 1 ] && break
    sleep 0.1
  done
  [ "$sessions" = 1 ] || fail "Prometheus read sessions \"$sessions\", expected 1 ($(tail -n 3 "$work/$name-prometheus.log"))" || return
  [ "${packets:-0}" -ge 3 ] 2>/dev/null || fail "Prometheus read packets_in \"$packets\", expected at least 3" || return
  [ "$logins" = 1 ] || fail "Prometheus read login_duration_seconds_count \"$logins\", expected 1" || return
  [ "$(prom_query 'vexlo_server_refused_total{job="vexlo",reason="authentication"}')" = 0 ] ||
    fail "no refused_total{reason=\"authentication\"} of 0" || return
  [ "$(prom_query 'vexlo_server_user_tunnels{job="vexlo",user="alice"}')" = 1 ] ||
    fail "no user_tunnels{user=\"alice\"} of 1" || return
  lab_stop "$client_pid" 15
  # Once the client is gone, the next scrapes say so.
  for ((i = 0; i < 100; i++)); do
    [ "$(prom_query 'vexlo_server_sessions{job="vexlo"}')" = 0 ] && break
    sleep 0.1
  done
  [ "$(prom_query 'vexlo_server_sessions{job="vexlo"}')" = 0 ] || fail "sessions did not return to 0" || return
  lab_stop "$prom_pid" 10
  lab_stop "$server_pid" 15
}

# --- DNS through a real resolvconf -----------------------------------------------------------
#
# openresolv is Debian's package file, never installed on this machine: installing it would take
# over the host's /etc/resolv.conf. Each case unpacks it into a mount namespace of its own (see
# start_dns_namespace), where the client finds it in /usr/sbin as on an installed system. The
# host's /etc/resolv.conf must read the same after every case.

host_resolv_sum=$(sha256sum /etc/resolv.conf 2>/dev/null)
openresolv_root=
lab_resolv="# lab resolver
nameserver $LAB_SERVER_IP
options timeout:1"

prepare_openresolv() { unpack_package openresolv && openresolv_root=$work/openresolv; }

# start_dns_namespace yes|no: a process (dns_holder) that keeps a mount namespace inside the
# client's network namespace, where /etc is an overlay whose changes stay in memory,
# /etc/resolv.conf holds $lab_resolv, /run is empty (no systemd, no D-Bus: the host's own
# resolver is out of reach), and with "yes" openresolv's files are added to /usr/sbin and
# /usr/lib. The namespace outlives the client, so the file can be read after it exits.
start_dns_namespace() {
  local d=$work/$name-ns
  mkdir -p "$d/mem"
  ip netns exec "$lab-cli" unshare -m --propagation private /bin/sh -c '
    set -e
    d=$1 with=$2 pkg=$3
    mount -t tmpfs tmpfs "$d/mem"
    mkdir "$d/mem/etc" "$d/mem/work"
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$d/mem/etc,workdir=$d/mem/work" /etc
    printf "%s\n" "$4" >/etc/resolv.conf
    mount -t tmpfs tmpfs /run
    if [ "$with" = yes ]; then
      mount -t overlay overlay -o "lowerdir=$pkg/sbin:/usr/sbin" /usr/sbin
      mount -t overlay overlay -o "lowerdir=$pkg/lib:/usr/lib" /usr/lib
      echo "resolv_conf=/etc/resolv.conf" >/etc/resolvconf.conf
    fi
    echo ready >"$d/ready"
    exec sleep 120
  ' sh "$d" "$1" "$openresolv_root" "$lab_resolv" 2>"$d.err" &
  dns_holder=$!
  pids+=("$dns_holder")
  lab_wait_for "$d/ready" ready 10 || fail "no DNS namespace: $(cat "$d.err")"
}

# start_dns_client PROFILE [flags...]: vexlo --dns in the DNS namespace.
start_dns_client() {
  local profile=$1
  shift
  out=$work/$name.out
  nsenter -t "$dns_holder" -m -n -- "$client_bin" connect "$profile" --dns --log-level debug \
    --log-file "$work/$name-client.log" "$@" >"$out" 2>"$work/$name-client.err" </dev/null &
  client_pid=$!
  pids+=("$client_pid")
}

# ns_resolv: /etc/resolv.conf as the client's namespace sees it.
ns_resolv() { timeout 5 nsenter -t "$dns_holder" -m -- cat /etc/resolv.conf; }
dns_applied() {
  local conf
  conf=$(ns_resolv)
  grep -qx "nameserver 198.18.1.53" <<<"$conf" && grep -qx "search lab.example" <<<"$conf" &&
    ! grep -qx "nameserver $LAB_SERVER_IP" <<<"$conf" || fail "pushed DNS not in resolv.conf: $(tr '\n' '|' <<<"$conf")"
}
# dns_restored WHEN: the namespace's resolv.conf holds its first bytes again, the host's its own.
dns_restored() {
  ns_resolv >"$work/$name-resolv.after" || fail "cannot read the namespace's resolv.conf" || return
  printf '%s\n' "$lab_resolv" | cmp -s - "$work/$name-resolv.after" ||
    fail "resolv.conf not restored $1: $(tr '\n' '|' <"$work/$name-resolv.after")" || return
  [ "$(sha256sum /etc/resolv.conf 2>/dev/null)" = "$host_resolv_sum" ] || fail "the host's /etc/resolv.conf changed"
}

# start_dns_lab yes|no: the lab server pushes 198.18.1.53 and the search domain lab.example.
start_dns_lab() {
  new_lab
  prepare_openresolv || return
  start_dns_namespace "$1" || return
  start_server main --search-domain lab.example || fail "server did not start"
}

case_dns_applied_while_connected_and_restored_on_sigterm() {
  local before
  start_dns_lab yes || return
  before=$(client_routes)
  start_dns_client "$work/good.json"
  connected || return
  dns_applied || return
  grep -qF "DNS settings applied to " "$work/$name-client.log" || fail "no log line for the change" || return
  kill -TERM "$client_pid"
  wait_exit "$client_pid" 15
  [ "$status" = 0 ] || fail "alice's client exit status $status after SIGTERM, expected 0" || return
  dns_restored "after SIGTERM" || return
  lab_stop "$server_pid" 15
}

case_dns_restored_when_the_connection_is_lost() {
  start_dns_lab yes || return
  start_dns_client "$work/good.json" --no-reconnect
  connected || return
  dns_applied || return
  { kill -KILL "$server_pid" && wait "$server_pid"; } 2>/dev/null
  wait_exit "$client_pid" 20
  [ "$status" = 4 ] || fail "exit status $status, expected 4" || return
  dns_restored "after the server was killed"
}

# An orderly close by the server reopens the tunnel: the settings go with the old tunnel and
# come back with the new one; then the attempts run out with nothing applied.
case_dns_reapplied_after_reconnect_and_restored_at_the_attempt_limit() {
  start_dns_lab yes || return
  start_dns_client "$work/good.json" --max-retries 2 --connect-timeout 2
  connected || return
  dns_applied || return
  lab_stop "$server_pid" 15
  lab_wait_for "$out" "VPN connection lost, reconnecting..." 10 || fail "no reconnect notification" || return
  dns_restored "while reconnecting" || return
  start_server second --search-domain lab.example || fail "server did not restart" || return
  connected_again 30 || return
  dns_applied || return
  lab_stop "$server_pid" 15
  wait_exit "$client_pid" 30
  [ "$status" = 5 ] || fail "exit status $status, expected 5 (attempt limit)" || return
  dns_restored "at the attempt limit"
}

case_dns_without_a_resolver_warns_once_and_changes_nothing() {
  start_dns_lab no || return
  start_dns_client "$work/good.json"
  connected || return
  [ "$(count "$work/$name-client.log" "neither systemd-resolved nor resolvconf found")" = 1 ] ||
    fail "expected one warning" || return
  dns_restored "while connected" || return
  kill -TERM "$client_pid"
  wait_exit "$client_pid" 15
  [ "$status" = 0 ] || fail "exit status $status after SIGTERM, expected 0" || return
  dns_restored "after SIGTERM" || return
  lab_stop "$server_pid" 15
}

# --- changes of path -------------------------------------------------------------------------

# uplink_fails HOW: two uplinks, A (the lab's first veth) preferred by metric; A fails (HOW:
# "link" sets it down, "address" removes its address) while a ping runs through the tunnel
# every 0.2 s. Traffic must flow through the tunnel again within 5 s, with no Error event, the
# host route to the server through B's gateway and nothing of the one through A.
uplink_fails() {
  local how=$1 ping_pid t0 t1 ms routes i
  new_lab
  lab_second_uplink "$lab" || fail "cannot add the second uplink" || return
  start_server main || fail "server did not start" || return
  start_client "$work/good.json"
  connected || return
  routes=$(client_routes)
  grep -q "^$LAB_SERVER_IP via $LAB_SERVER_IP dev $lab-c " <<<"$routes" || fail "no server route through A: $routes" || return
  ip netns exec "$lab-cli" ping -D -n -i 0.2 -W 1 "$LAB_SERVER_TUN_IP" >"$work/$name.ping" 2>&1 &
  ping_pid=$!
  pids+=("$ping_pid")
  lab_wait_for "$work/$name.ping" "bytes from" 5 || fail "no ping through the tunnel before the change" || return
  t0=$(date +%s.%N)
  case $how in
    link) ip -n "$lab-cli" link set "$lab-c" down ;;
    address) ip -n "$lab-cli" addr del "$LAB_CLIENT_IP/30" dev "$lab-c" ;;
  esac
  t1=
  for ((i = 0; i < 100; i++)); do
    t1=$(awk -F'[][]' -v t0="$t0" '/bytes from/ && $2 > t0 { print $2; exit }' "$work/$name.ping")
    [ -n "$t1" ] && break
    sleep 0.1
  done
  lab_stop "$ping_pid" 5
  [ -n "$t1" ] || fail "no traffic through the tunnel within 10 s of the change" || return
  ms=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%d", (b - a) * 1000 }')
  echo "    $how of the preferred uplink gone: traffic through the tunnel again after $ms ms"
  [ "$ms" -le 5000 ] || fail "traffic again only after $ms ms" || return
  grep -q "^Fatal error" "$out" && { fail "an Error event: $(grep '^Fatal error' "$out")"; return; }
  grep -qF "network path changed" "$work/$name-client.log" || fail "the change of path was not logged" || return
  [ "$(count "$out" "VPN is now connected")" = 2 ] || fail "expected one reconnect: $(tr '\n' '|' <"$out")" || return
  routes=$(client_routes)
  grep -q "^$LAB_SERVER_IP via $LAB_SERVER_IP2 dev $lab-d " <<<"$routes" || fail "no server route through B: $routes" || return
  grep -q "dev $lab-c " <<<"$routes" && { fail "a route through A is left: $routes"; return; }
  kill -0 "$client_pid" 2>/dev/null || fail "the client exited" || return
  lab_stop "$client_pid" 15
  lab_stop "$server_pid" 15
}
case_preferred_uplink_down_moves_the_tunnel() { uplink_fails link; }
case_preferred_uplinks_address_removed_moves_the_tunnel() { uplink_fails address; }

# A route to elsewhere through B and an address on a new link (a veth pair within the client's
# namespace; this kernel has no dummy links): the tunnel stays as it is.
case_unrelated_change_of_the_network_changes_nothing() {
  new_lab
  lab_second_uplink "$lab" || fail "cannot add the second uplink" || return
  start_server main || fail "server did not start" || return
  start_client "$work/good.json"
  connected || return
  ip -n "$lab-cli" route add 198.19.5.0/24 via "$LAB_SERVER_IP2" dev "$lab-d" &&
    ip -n "$lab-cli" link add "$lab-y" type veth peer name "$lab-z" && ip -n "$lab-cli" addr add 198.19.9.1/24 dev "$lab-y" &&
    ip -n "$lab-cli" link set "$lab-y" up || fail "cannot change the network" || return
  # Past the longest a burst may wait before it is decided.
  sleep 3
  grep -qF "network path changed" "$work/$name-client.log" && { fail "reconnected: $(grep -F "network path changed" "$work/$name-client.log")"; return; }
  [ "$(count "$out" "VPN is now connected")" = 1 ] || fail "the tunnel changed: $(tr '\n' '|' <"$out")" || return
  ip netns exec "$lab-cli" ping -c 1 -W 2 "$LAB_SERVER_TUN_IP" >/dev/null || fail "no traffic through the tunnel" || return
  lab_stop "$client_pid" 15
  lab_stop "$server_pid" 15
}

# --- leak protection --------------------------------------------------------------------------
#
# "The internet": two addresses of the server namespace (198.18.4.1, fd00:4::1) that the
# client reaches either through the tunnel (source 198.18.1.2) or directly over the veth
# (source 198.18.0.2 or fd00::2). An nftables table there counts both, and the client's own
# dials to the server's port.
INTERNET_IP=198.18.4.1
INTERNET_IP6=fd00:4::1

leak_lab() {
  new_lab
  ip -n "$lab-srv" addr add "$INTERNET_IP/32" dev lo &&
    ip -n "$lab-srv" addr add "$INTERNET_IP6/128" dev lo &&
    ip -n "$lab-srv" addr add fd00::1/64 dev "$lab-s" nodad &&
    ip -n "$lab-cli" addr add fd00::2/64 dev "$lab-c" nodad &&
    ip -n "$lab-cli" -6 route add default via fd00::1 dev "$lab-c" || return
  ip netns exec "$lab-srv" nft -f - <<EOF
table inet probe {
  counter outside {}
  counter inside {}
  counter dial {}
  chain count {
    type filter hook prerouting priority -300; policy accept;
    ip saddr $LAB_CLIENT_IP ip daddr $INTERNET_IP counter name "outside"
    ip6 saddr fd00::2 ip6 daddr $INTERNET_IP6 counter name "outside"
    ip saddr $LAB_CLIENT_TUN_IP ip daddr $INTERNET_IP counter name "inside"
    ip saddr $LAB_CLIENT_IP ip daddr $LAB_SERVER_IP tcp dport 443 tcp flags syn counter name "dial"
  }
}
EOF
}

# packets NAME: what the counter NAME of the internet side has seen so far.
packets() { ip netns exec "$lab-srv" nft list counter inet probe "$1" | awk '$1 == "packets" { print $2 }'; }

# probe: from the client, one of each towards the internet: ICMP, TCP, UDP, DNS over UDP and
# TCP (and DNS over TLS), IPv6 ICMP and TCP. Each gives up within 2 s.
probe() {
  local c=(ip netns exec "$lab-cli") a
  "${c[@]}" ping -c 1 -W 1 "$INTERNET_IP" >/dev/null 2>&1
  "${c[@]}" ping -6 -c 1 -W 1 "$INTERNET_IP6" >/dev/null 2>&1
  for a in "$INTERNET_IP/80" "$INTERNET_IP/53" "$INTERNET_IP/853" "$INTERNET_IP6/80"; do
    "${c[@]}" timeout 2 bash -c "exec 3<>/dev/tcp/${a%/*}/${a##*/}" 2>/dev/null
  done
  for a in "$INTERNET_IP/9" "$INTERNET_IP/53"; do
    "${c[@]}" timeout 2 bash -c "echo probe >/dev/udp/${a%/*}/${a##*/}" 2>/dev/null
  done
}

vexlo_tables() { ip netns exec "$lab-cli" nft list tables | grep -c 'vexlo_' || true; }

# leak_connect [FLAGS...]: a leak lab, its server, and the client connected with FLAGS.
leak_connect() {
  leak_lab || fail "lab set-up failed" || return
  start_server main || fail "server did not start" || return
  start_client "$work/good.json" "$@"
  connected
}

# nothing_leaks WHEN: probes, and fails unless nothing of it reached the internet directly.
nothing_leaks() {
  local before
  before=$(packets outside)
  probe
  [ "$(packets outside)" = "$before" ] || fail "$(($(packets outside) - before)) probe packets left outside the tunnel $1"
}

# traffic_flows_directly WHEN: probes, and fails unless it reached the internet directly.
traffic_flows_directly() {
  local before
  before=$(packets outside)
  probe
  [ "$(packets outside)" -gt "$before" ] || fail "no direct traffic $1"
}

# Connected: nothing outside the tunnel, IPv6 and DNS included, the local network held back
# too; the server goes away: nothing outside while the client redials, its own dials get out;
# the server returns: the tunnel comes back; a stop: the table goes and traffic flows again.
case_leak_protection_holds_while_connected_and_redialling() {
  leak_lab || fail "lab set-up failed" || return
  local inside dials
  start_server first || fail "server did not start" || return
  start_client "$work/good.json"
  connected || return
  [ "$(vexlo_tables)" = 1 ] || fail "no vexlo table while connected" || return
  inside=$(packets inside)
  nothing_leaks "while connected" || return
  [ "$(packets inside)" -gt "$inside" ] || fail "nothing went through the tunnel" || return
  ip netns exec "$lab-cli" ping -c 1 -W 1 "$LAB_SERVER_IP" >/dev/null 2>&1 && { fail "the local network was reachable"; return; }
  control status good
  grep -qx 'leak protection: on' "$work/$name.ctl" && grep -qF "$LAB_SERVER_IP tcp port 443" "$work/$name.ctl" ||
    fail "status: $(tr '\n' '|' <"$work/$name.ctl")" || return

  dials=$(packets dial)
  lab_stop "$server_pid" 15
  lab_wait_for "$out" "VPN connection lost, reconnecting..." 10 || fail "no reconnect notification" || return
  lab_wait_for "$work/$name-client.log" "error reconnecting: " 10 || fail "no failed redial" || return
  [ "$(vexlo_tables)" = 1 ] || fail "the table went while redialling" || return
  nothing_leaks "while redialling" || return
  [ "$(packets dial)" -gt "$dials" ] || fail "the client's own dials did not get out" || return

  start_server second || fail "server did not restart" || return
  connected_again 15 || return
  inside=$(packets inside)
  nothing_leaks "after the reconnect" || return
  [ "$(packets inside)" -gt "$inside" ] || fail "nothing went through the tunnel after the reconnect" || return

  kill -TERM "$client_pid"
  wait_exit "$client_pid" 15
  [ "$status" = 0 ] || fail "exit status $status after SIGTERM, expected 0" || return
  [ "$(vexlo_tables)" = 0 ] || fail "table left behind after the stop" || return
  traffic_flows_directly "after the stop" || return
  lab_stop "$server_pid" 15
}

# A client killed outright takes its table along: the kernel removes it with the socket.
case_leak_protection_goes_with_a_killed_client() {
  leak_connect || return
  [ "$(vexlo_tables)" = 1 ] || fail "no vexlo table while connected" || return
  { kill -KILL "$client_pid" && wait "$client_pid"; } 2>/dev/null
  client_pid=
  [ "$(vexlo_tables)" = 0 ] || fail "table left behind by the killed client" || return
  traffic_flows_directly "after SIGKILL" || return
  lab_stop "$server_pid" 15
}

# --allow-lan: the host's own subnets are reachable (IPv4 and IPv6), the internet only
# through the tunnel.
case_leak_protection_allows_the_lan() {
  leak_connect --allow-lan || return
  ip netns exec "$lab-cli" ping -c 1 -W 2 "$LAB_SERVER_IP" >/dev/null || fail "the local network was not reachable" || return
  ip netns exec "$lab-cli" ping -6 -c 1 -W 2 fd00::1 >/dev/null || fail "the local IPv6 network was not reachable" || return
  nothing_leaks "with --allow-lan" || return
  lab_stop "$client_pid" 15
  lab_stop "$server_pid" 15
}

# --no-block: no table, and IPv6 leaves over the physical link as it always did.
case_leak_protection_off_with_no_block() {
  leak_connect --no-block || return
  [ "$(vexlo_tables)" = 0 ] || fail "a vexlo table with --no-block" || return
  traffic_flows_directly "with --no-block" || return
  lab_stop "$client_pid" 15
  lab_stop "$server_pid" 15
}

# The kernel refuses the table (another process owns one of that name): the tunnel does not
# come up, and says why.
case_leak_protection_refused_by_the_kernel() {
  leak_lab || fail "lab set-up failed" || return
  local before holder i
  before=$(client_routes)
  mkfifo "$work/$name.holder"
  ip netns exec "$lab-cli" nft -i <"$work/$name.holder" >/dev/null 2>&1 &
  holder=$!
  pids+=("$holder")
  exec 7>"$work/$name.holder"
  echo 'add table inet vexlo_good { flags owner; }' >&7
  for ((i = 0; i < 20; i++)); do
    [ "$(vexlo_tables)" = 1 ] && break
    sleep 0.1
  done
  start_server main || fail "server did not start" || return
  start_client "$work/good.json"
  wait_exit "$client_pid" 20
  exec 7>&-
  lab_stop "$holder" 5
  [ "$status" = 4 ] || fail "exit status $status, expected 4" || return
  grep -q '^Fatal error: leak protection could not be set up: .' "$out" ||
    fail "no leak protection error: $(tr '\n' '|' <"$out")" || return
  grep -qxF "VPN is now connected" "$out" && { fail "the tunnel came up"; return; }
  tun_gone || fail "tun device left behind" || return
  [ "$(client_routes)" = "$before" ] || fail "routes left behind: $(client_routes)" || return
  lab_stop "$server_pid" 15
}

# shellcheck source=tests/e2e/fleet.sh
source "$root/tests/e2e/fleet.sh"

# --- driver ---------------------------------------------------------------------------------

passed=0
failed=0
# status_field PID NAME: the value of NAME in /proc/PID/status, its words one space apart.
status_field() { awk -v f="$2:" '$1 == f { $1 = ""; sub(/^ /, ""); print }' "/proc/$1/status" 2>/dev/null; }

case_server_runs_as_nobody_without_capabilities() {
  new_lab
  # The users file where nobody may read it through its group; the keys stay root's.
  local dir=$work/as-nobody uid
  mkdir -p "$dir" && chmod 0711 "$work" && chgrp nogroup "$dir" && chmod 0750 "$dir" &&
    cp "$work/users" "$dir/users" && chgrp nogroup "$dir/users" && chmod 0640 "$dir/users" ||
    fail "cannot prepare the users file" || return
  start_server main --users "$dir/users" --user nobody --group nogroup || fail "server did not start" || return
  lab_wait_for "$work/$name-main-server.log" "running as user nobody" 5 || fail "no line about the new user" || return
  uid=$(status_field "$server_pid" Uid)
  [ "$uid" = "65534 65534 65534 65534" ] || fail "Uid is \"$uid\"" || return
  [ "$(status_field "$server_pid" Gid)" = "65534 65534 65534 65534" ] || fail "Gid is $(status_field "$server_pid" Gid)" || return
  [ "$(status_field "$server_pid" CapEff)" = 0000000000000000 ] || fail "CapEff $(status_field "$server_pid" CapEff)" || return
  [ "$(status_field "$server_pid" CapPrm)" = 0000000000000000 ] || fail "CapPrm $(status_field "$server_pid" CapPrm)" || return
  [ "$(status_field "$server_pid" NoNewPrivs)" = 1 ] || fail "no_new_privs is not set" || return
  start_client "$work/good.json"
  connected || return
  ip netns exec "$lab-cli" ping -c 2 -i 0.2 -W 2 "$LAB_SERVER_TUN_IP" >/dev/null || fail "client cannot ping the server" || return
  ip netns exec "$lab-srv" ping -c 2 -i 0.2 -W 2 "$LAB_CLIENT_TUN_IP" >/dev/null || fail "server cannot ping the client" || return
  kill -TERM "$client_pid"
  wait_exit "$client_pid" 15
  [ "$status" = 0 ] || fail "alice's client exit status $status after SIGTERM, expected 0" || return
  # A user added while the server runs (by root, as an operator would) can log in.
  local bob_password
  bob_password=$(openssl rand -hex 12)
  lab_adduser "$server_bin" "$dir/users" bob "$bob_password" --iterations 20000 || fail "cannot add bob" || return
  lab_profile "$work/pki" "$work/bob.json" bob "$bob_password" "$p12_password" || fail "cannot make bob's profile" || return
  start_client "$work/bob.json"
  connected || return
  grep -qF "tunnel opened for user bob" "$work/$name-main-server.log" || fail "bob's tunnel is not in the log" || return
  ip netns exec "$lab-cli" ping -c 2 -i 0.2 -W 2 "$LAB_SERVER_TUN_IP" >/dev/null || fail "bob cannot ping the server" || return
  # The management socket belongs to the server's user, who may use it.
  [ "$(stat -c %U "$work/ctl-$case_no-main.sock")" = nobody ] || fail "the control socket is not nobody's" || return
  setpriv --reuid=65534 --regid=65534 --clear-groups "$server_bin" status --control "$work/ctl-$case_no-main.sock" |
    grep -q "^bob " || fail "the server's own user cannot read the status" || return
  kill -USR1 "$server_pid"
  lab_wait_for "$work/$name-main-server.log" "msg=counters" 5 || fail "no counters line on SIGUSR1" || return
  # SIGTERM: every tunnel closed, the device gone, exit 0.
  kill -TERM "$server_pid"
  wait_exit "$server_pid" 15
  [ "$status" = 0 ] || fail "server exit status $status after SIGTERM, expected 0" || return
  grep -qF "server stopped" "$work/$name-main-server.log" || fail "no \"server stopped\"" || return
  [ -z "$(lab_tun_name "$lab-srv")" ] || fail "the server's tun device is left behind" || return
  lab_stop "$client_pid" 15
}

# make_crl OUT [CERT...]: a CRL of the lab CA that revokes each CERT, valid for a day.
make_crl() {
  local out=$1 dir cert
  shift
  dir=$(mktemp -d "$work/crl.XXXXXX") || return 1
  : >"$dir/index.txt"
  for cert in "$@"; do
    printf 'R\t301231000000Z\t240101000000Z\t%s\tunknown\t%s\n' \
      "$(openssl x509 -in "$cert" -noout -serial | cut -d= -f2)" \
      "$(openssl x509 -in "$cert" -noout -subject -nameopt compat | sed 's/^subject=//')" >>"$dir/index.txt"
  done
  echo 01 >"$dir/number"
  printf '[ca]\ndefault_ca = lab\n[lab]\ndatabase = %s\ncrlnumber = %s\ndefault_md = sha256\ndefault_crl_days = 1\n' \
    "$dir/index.txt" "$dir/number" >"$dir/ca.cnf"
  openssl ca -gencrl -config "$dir/ca.cnf" -keyfile "$work/pki/ca.key" -cert "$work/pki/ca.pem" -out "$out" 2>"$dir/err" ||
    { cat "$dir/err" >&2; return 1; }
  rm -rf "$dir"
}

case_logins_through_pam() {
  new_lab
  [ -n "$pam_wrapper" ] || fail "libpam_wrapper.so not found (Debian: libpam-wrapper)" || return
  # A PAM stack of the case's own: pam_matrix users; an account check that refuses bob; slow's
  # authentication first runs a command that outlasts the login wait.
  local dir=$work/pam matrix modules bob_password slow_password
  matrix=$(dirname "$pam_wrapper")/pam_wrapper/pam_matrix.so
  modules=$(dirname "$(ls /lib/*/security/pam_deny.so /usr/lib/*/security/pam_deny.so 2>/dev/null | head -n 1)")
  bob_password=$(openssl rand -hex 12)
  slow_password=$(openssl rand -hex 12)
  mkdir -p "$dir" || fail "cannot make $dir" || return
  printf 'alice:%s:vexlo-e2e\nbob:%s:another-service\nslow:%s:vexlo-e2e\n' "$password" "$bob_password" \
    "$slow_password" >"$dir/passdb"
  {
    printf 'auth [success=1 default=ignore] %s/pam_succeed_if.so quiet user != slow\n' "$modules"
    printf 'auth optional %s/pam_exec.so quiet /bin/sleep 4\n' "$modules"
    printf 'auth required %s passdb=%s\naccount required %s passdb=%s\n' "$matrix" "$dir/passdb" "$matrix" \
      "$dir/passdb"
  } >"$dir/vexlo-e2e"
  printf 'auth required %s/pam_deny.so\naccount required %s/pam_deny.so\n' "$modules" "$modules" >"$dir/other"
  lab_profile "$work/pki" "$work/bob-pam.json" bob "$bob_password" "$p12_password" || fail "cannot make bob's profile" || return
  lab_profile "$work/pki" "$work/slow-pam.json" slow "$slow_password" "$p12_password" ||
    fail "cannot make slow's profile" || return
  start_server main --pam "$dir" vexlo-e2e --login-wait 1 || fail "server did not start" || return
  grep -qF "passwords are checked by the PAM service vexlo-e2e" "$work/$name-main-server.log" ||
    fail "no line about PAM at start" || return
  start_client "$work/good.json"
  connected || return
  ip netns exec "$lab-cli" ping -c 2 -i 0.2 -W 2 "$LAB_SERVER_TUN_IP" >/dev/null || fail "client cannot ping the server" || return
  lab_stop "$client_pid" 15
  # A wrong password and an account that PAM refuses: both "authentication failed", no retry.
  local profile
  for profile in wrong.json bob-pam.json; do
    start_client "$work/$profile"
    wait_exit "$client_pid" 20
    [ "$status" = 3 ] || fail "$profile: exit status $status, expected 3" || return
    grep -qxF "VPN authentication failed" "$out" || fail "$profile: no \"VPN authentication failed\"" || return
  done
  [ "$(count "$work/$name-main-server.log" "authentication failed for user")" = 2 ] ||
    fail "not two refusals in the server log" || return
  grep -qF -- "$password" "$work/$name-main-server.log" && { fail "a password in the server log"; return; }
  # A check that outlasts the login wait is overload, not a refusal: the server sends the close
  # message and the client keeps trying on its schedule instead of giving up.
  local i
  start_client "$work/slow-pam.json"
  for ((i = 0; i < 150; i++)); do
    [ "$(count "$work/$name-main-server.log" "the password check did not end in time")" -ge 2 ] && break
    sleep 0.1
  done
  [ "$(count "$work/$name-main-server.log" "the password check did not end in time")" -ge 2 ] ||
    fail "slow's logins were not closed twice as overload" || return
  kill -0 "$client_pid" 2>/dev/null || fail "the client of a slow login gave up" || return
  grep -qxF "VPN authentication failed" "$out" && { fail "a slow login was called an authentication failure"; return; }
  lab_stop "$client_pid" 15
  grep -qF -- "$slow_password" "$work/$name-main-server.log" && { fail "a password in the server log"; return; }
  grep -qF -- "$bob_password" "$work/$name-main-server.log" && { fail "a password in the server log"; return; }
  kill -TERM "$server_pid"
  wait_exit "$server_pid" 15
  [ "$status" = 0 ] || fail "server exit status $status after SIGTERM, expected 0"
}

case_revoked_certificate_is_closed_and_refused() {
  new_lab
  make_crl "$work/$name.crl" || fail "cannot make the CRL" || return
  start_server main --crl "$work/$name.crl" || fail "server did not start" || return
  start_client "$work/good.json" --max-retries 1
  connected || return
  ip netns exec "$lab-cli" ping -c 1 -W 2 "$LAB_SERVER_TUN_IP" >/dev/null || fail "client cannot ping the server" || return
  # The client's certificate revoked while its tunnel is open: closed, and refused from then on.
  make_crl "$work/$name.crl.new" "$work/pki/client.pem" && mv "$work/$name.crl.new" "$work/$name.crl" ||
    fail "cannot replace the CRL" || return
  lab_wait_for "$work/$name-main-server.log" "its certificate is revoked" 5 || fail "the open tunnel was not closed" || return
  # It tries again and meets the revocation in the handshake: a fatal error for the client.
  wait_exit "$client_pid" 30
  [ "$status" = 4 ] || fail "client exit status $status, expected 4" || return
  [ "$(count "$out" "VPN is now connected")" = 1 ] || fail "connected again: $(tr '\n' '|' <"$out")" || return
  grep -qF "handshake: certificate verify failed: certificate revoked" "$work/$name-main-server.log" ||
    fail "no refused handshake in the server log" || return
  grep -qF "alert certificate revoked" "$work/$name-client.log" || fail "the client did not see the alert" || return
  lab_stop "$server_pid" 15
}

# The management socket: status shows the open tunnel, kick closes it in order (the client
# comes back by itself), reload answers, and a user other than root or the server's is refused.
case_management_socket_status_kick_reload() {
  new_lab
  local ctl=$work/ctl-$case_no-main.sock json text
  start_server main || fail "server did not start" || return
  [ "$(stat -c '%a %U' "$ctl")" = "600 root" ] || fail "control socket is $(stat -c '%a %U' "$ctl")" || return
  start_client "$work/good.json"
  connected || return
  ip netns exec "$lab-cli" ping -c 2 -i 0.2 -W 2 "$LAB_SERVER_TUN_IP" >/dev/null || fail "client cannot ping the server" || return
  json=$("$server_bin" status --json --control "$ctl") || fail "status --json failed" || return
  /usr/bin/python3 -c '
import json, sys
sessions = json.loads(sys.argv[1])
assert len(sessions) == 1, sessions
s = sessions[0]
want = {"user": "alice", "common_name": "alice", "real_address": sys.argv[2], "tunnel_address": sys.argv[3]}
for key, value in want.items():
    assert s[key] == value, (key, s[key], value)
assert 0 < s["real_port"] < 65536 and s["connected_since"] > 0, s
assert s["packets_in"] >= 2 and s["bytes_in"] > 0 and s["packets_out"] >= 2 and s["bytes_out"] > 0, s
assert s["tls_version"].startswith("TLSv1.") and s["tls_cipher"], s
' "$json" "$LAB_CLIENT_IP" "$LAB_CLIENT_TUN_IP" 2>"$work/$name-check.err" || fail "status: $(cat "$work/$name-check.err") in $json" || return
  text=$("$server_bin" status --control "$ctl") || fail "status failed" || return
  grep -qE "^alice +alice +$LAB_CLIENT_IP:[0-9]+ +$LAB_CLIENT_TUN_IP " <<<"$text" || fail "status table: $text" || return
  text=$("$server_bin" kick alice --control "$ctl") || fail "kick alice failed" || return
  [ "$text" = "closed 1 tunnel of alice" ] || fail "kick said \"$text\"" || return
  lab_wait_for "$work/$name-main-server.log" "at the operator's request" 5 || fail "no kick in the server log" || return
  connected_again 30 || return
  ip netns exec "$lab-cli" ping -c 1 -W 2 "$LAB_SERVER_TUN_IP" >/dev/null || fail "no traffic after the kick" || return
  if "$server_bin" kick "$LAB_SERVER_IP" --control "$ctl" >/dev/null 2>"$work/$name-kick.err"; then
    fail "kicking an address nobody has succeeded"
    return
  fi
  grep -qF "no open tunnel matches \"$LAB_SERVER_IP\"" "$work/$name-kick.err" || fail "kick: $(cat "$work/$name-kick.err")" || return
  text=$("$server_bin" reload --control "$ctl") || fail "reload failed" || return
  lab_wait_for "$work/$name-main-server.log" "users file read again" 5 || fail "no reload in the server log" || return
  # Another user: neither root nor the server's.
  chmod 0711 "$work" || fail "cannot open the work folder" || return
  if setpriv --reuid=65534 --regid=65534 --clear-groups "$server_bin" status --control "$ctl" >/dev/null \
    2>"$work/$name-nobody.err"; then
    fail "nobody was answered"
    return
  fi
  [ -s "$work/$name-nobody.err" ] || fail "nobody's refusal says nothing" || return
  [ "$("$server_bin" status --json --control "$ctl" | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')" = 1 ] ||
    fail "not one tunnel after the reconnect" || return
  lab_stop "$client_pid" 15
  lab_stop "$server_pid" 15
  [ ! -e "$ctl" ] || fail "the control socket is left behind" || return
}

run_case() {
  name=$1
  # VEXLO_E2E_CASES="a b" runs only those cases (for working on one); unset in CI.
  if [ -n "${VEXLO_E2E_CASES:-}" ] && [[ " $VEXLO_E2E_CASES " != *" $name "* ]]; then return; fi
  fail_reason=
  client_pid=
  server_pid=
  dns_holder=
  notes=()
  if "case_$name"; then
    echo "PASS $name"
    ((${#notes[@]})) && printf '    %s\n' "${notes[@]}"
    passed=$((passed + 1))
  else
    echo "FAIL $name: ${fail_reason:-failed}"
    failed=$((failed + 1))
    [ -n "$client_pid" ] && tail -n 20 "$work/$name-client.log" 2>/dev/null | sed 's/^/    /'
  fi
  [ -n "$client_pid" ] && lab_stop "$client_pid" 5
  [ -n "$server_pid" ] && lab_stop "$server_pid" 5
  [ -n "$dns_holder" ] && lab_stop "$dns_holder" 5
  [ -n "${radius_pid:-}" ] && lab_stop "$radius_pid" 5
  radius_pid=
  [ -n "$lab" ] && { lab_netns_down "$lab"; ip netns del "$lab-rad" 2>/dev/null; }
  lab=
}

run_case ping_both_ways
run_case routes_while_connected_and_none_after_stop
run_case server_restart_reconnects
run_case credentials_refused
run_case untrusted_server_retries_until_limit
run_case server_killed_reconnects_on_the_schedule
run_case server_killed_without_reconnect_exits_4
run_case silent_path_is_noticed
run_case sighup_disconnects_in_order
run_case readiness_reaches_the_service_manager
run_case stop_while_the_profile_loads
run_case endless_profile_is_refused
run_case version_0_server_carries_traffic
run_case tcp_streams_arrive_whole
run_case missing_password_without_terminal
run_case close_before_open_is_paced
run_case stalled_server_does_not_hold_the_client
run_case stalled_client_does_not_hold_the_server
run_case device_drops_are_counted
run_case no_secret_in_any_log
run_case server_runs_as_nobody_without_capabilities
run_case revoked_certificate_is_closed_and_refused
run_case logins_through_pam
run_case flood_leaves_room_for_a_real_client
run_case flood_from_the_clients_own_address
run_case refusal_is_named
run_case per_user_settings_shape_each_tunnel
run_case status_list_and_disconnect
run_case stale_control_socket_is_replaced
run_case management_socket_status_kick_reload
run_case dns_applied_while_connected_and_restored_on_sigterm
run_case dns_restored_when_the_connection_is_lost
run_case dns_reapplied_after_reconnect_and_restored_at_the_attempt_limit
run_case dns_without_a_resolver_warns_once_and_changes_nothing
run_case metrics_scraped_by_prometheus
run_case radius_login_accepted_and_refused
run_case radius_server_down_and_failover
run_case radius_framed_address_and_session_timeout
run_case radius_accounting_start_interim_stop
run_case preferred_uplink_down_moves_the_tunnel
run_case preferred_uplinks_address_removed_moves_the_tunnel
run_case unrelated_change_of_the_network_changes_nothing
run_case leak_protection_holds_while_connected_and_redialling
run_case leak_protection_goes_with_a_killed_client
run_case leak_protection_allows_the_lan
run_case leak_protection_off_with_no_block
run_case leak_protection_refused_by_the_kernel
run_case storm_of_clients_all_connect
run_case server_restart_under_a_fleet

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
