#!/usr/bin/env bash
# Tunnel benchmark: vexlo-server and the vexlo client in two network namespaces joined by a
# veth pair (scripts/lib/tunnel-lab.sh, 198.18.0.0/15 only), measured with iperf3 (one TCP
# stream through the tunnel, client to server and server to client), ping and /proc.
#
# usage: bench/tunnel.sh BUILD_DIR [--compare] [--rounds N] [--seconds S]     (as root)
#
# Per round and per tunnel it reports: connect time (start of the client to its "connected"
# line), idle round trip through the tunnel (ping), throughput, retransmits and TUN device
# drops in each direction, CPU time of the client and the server during each transfer (from /proc/PID/stat,
# as a share of one core), and the client's resident memory while connected (after the
# transfers). The summary is the median over the rounds.
#
# --compare also runs OpenVPN (Debian's package: TCP, AES-256-GCM, disable-dco, the same
# tunnel MTU, certificates from the same openssl-made CA) in the same namespaces, alternating
# with vexlo round by round, and prints vexlo / OpenVPN for each figure.
#
# It builds nothing. It installs iperf3 (and openvpn with --compare) from Debian when missing.
# Every wait is bounded; every process is stopped by the PID it started; the namespaces and the
# temporary folder are removed on exit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
usage() { echo "usage: $0 BUILD_DIR [--compare] [--rounds N] [--seconds S]" >&2; exit 2; }
[ $# -ge 1 ] || usage
[ -d "$1" ] || usage
build=$(cd "$1" && pwd)
shift
compare=0
rounds=3
seconds=10
while [ $# -gt 0 ]; do
  case $1 in
    --compare) compare=1 ;;
    --rounds) [ $# -ge 2 ] || usage; rounds=$2; shift ;;
    --seconds) [ $# -ge 2 ] || usage; seconds=$2; shift ;;
    *) usage ;;
  esac
  shift
done
[[ $rounds =~ ^[1-9][0-9]*$ && $seconds =~ ^[1-9][0-9]*$ ]] || usage
if [ "$(id -u)" -ne 0 ]; then
  echo "bench: run as root (network namespaces and TUN devices need it)" >&2
  exit 1
fi
server_bin=$build/server/vexlo-server
client_bin=$build/client/cli/vexlo
for bin in "$server_bin" "$client_bin"; do
  [ -x "$bin" ] || { echo "bench: $bin is missing; build the vexlo and vexlo-server targets" >&2; exit 2; }
done

need=()
command -v iperf3 >/dev/null || need+=(iperf3)
command -v ping >/dev/null || need+=(iputils-ping)
[ "$compare" = 1 ] && ! command -v openvpn >/dev/null && need+=(openvpn)
if [ ${#need[@]} -gt 0 ]; then
  echo "== installing ${need[*]} (Debian)"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi
py=/usr/bin/python3

# shellcheck source=scripts/lib/tunnel-lab.sh
source "$root/scripts/lib/tunnel-lab.sh"

OVPN_SERVER_TUN_IP=198.18.4.1
MTU=1400
lab=vxb$$
work=$(mktemp -d /tmp/vexlo-bench.XXXXXX)
pids=()
trap lab_cleanup EXIT
# A command that fails ends the run (set -e) and says which one, functions included.
set -E
trap 'echo "bench: line $LINENO failed: $BASH_COMMAND" >&2' ERR
trap 'exit 130' INT TERM

# start NAME NETNS CMD...: runs CMD in NETNS in the background; its PID in $started.
start() {
  local netns=$2
  shift 2
  ip netns exec "$netns" "$@" </dev/null >/dev/null 2>>"$work/stderr" &
  started=$!
  pids+=("$started")
}

# stop_pid PID: stops one process this script started and forgets it.
stop_pid() {
  local pid=$1 kept=() p
  lab_stop "$pid" 10
  for p in "${pids[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
  pids=("${kept[@]}")
}

now() { date +%s.%N; }

# wait_line FILE TEXT SECONDS: lab_wait_for looking every 10 ms, so connect times stay exact.
wait_line() { lab_wait_for "$1" "$2" "$3" 100; }

# cpu_ticks PID: utime + stime of PID (all its threads), in clock ticks.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
# tun_drops: packets the TUN devices in both namespaces dropped on transmit (their queue to
# the reading process was full); the inner TCP's retransmits come mostly from these.
tun_drops() {
  local ns total=0 n
  for ns in "$lab-srv" "$lab-cli"; do
    for n in $(ip netns exec "$ns" sh -c 'cat /sys/class/net/tun*/statistics/tx_dropped 2>/dev/null'); do
      total=$((total + n))
    done
  done
  echo "$total"
}
# server_drops LOG: the vexlo server's packets dropped on the way to and from its clients (its
# dropped_out and dropped_in counters, asked for with SIGUSR1 and read from its log).
server_drops() {
  local log=$1 before i line
  before=$(grep -c 'counters' "$log" || true)
  kill -USR1 "$srv_pid"
  for ((i = 0; i < 300; i++)); do
    [ "$(grep -c 'counters' "$log" || true)" -gt "$before" ] && break
    sleep 0.01
  done
  line=$(grep 'counters' "$log" | tail -n 1 || true)
  [ -n "$line" ] || { echo "bench: the vexlo server wrote no counters line ($log)" >&2; return 1; }
  awk -v l="$line" 'BEGIN { n = 0; split(l, f, /[ "]+/); for (i in f) if (f[i] ~ /^dropped_(in|out)=[0-9]+$/) { sub(/^[^=]*=/, "", f[i]); n += f[i] } print n }'
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)

echo "== certificates (openssl CLI), namespaces $lab-srv and $lab-cli"
lab_pki "$work/pki"
password=$(openssl rand -hex 12)
p12_password=$(openssl rand -hex 12)
lab_adduser "$server_bin" "$work/users" alice "$password"
# The same user hashed with 1,000 PBKDF2 iterations, to time the connect without the default
# password check (about half a second of the server's CPU here).
lab_adduser "$server_bin" "$work/users-1k" alice "$password" --iterations 1000
lab_profile "$work/pki" "$work/alice.json" alice "$password" "$p12_password"
lab_netns_up "$lab"
ip netns exec "$lab-srv" ip link set lo up

start iperf3 "$lab-srv" iperf3 --server --port 5201
iperf_pid=$started
sleep 0.3

if [ "$compare" = 1 ]; then
  openvpn --version | head -1
  cat >"$work/ovpn-server.conf" <<EOF
dev tun
proto tcp-server
local $LAB_SERVER_IP
port 1194
topology subnet
server 198.18.4.0 255.255.255.0
tun-mtu $MTU
ca $work/pki/ca.pem
cert $work/pki/server.pem
key $work/pki/server.key
dh none
data-ciphers AES-256-GCM
disable-dco
verb 3
EOF
  cat >"$work/ovpn-client.conf" <<EOF
client
dev tun
proto tcp-client
remote $LAB_SERVER_IP 1194
nobind
tun-mtu $MTU
ca $work/pki/ca.pem
cert $work/pki/client.pem
key $work/pki/client.key
data-ciphers AES-256-GCM
disable-dco
verb 3
EOF
fi

# One results line per measurement: "TUNNEL ROUND METRIC VALUE".
results=$work/results
: >"$results"
record() { echo "$1 $2 $3 $4" >>"$results"; }

# start_tunnel vexlo|openvpn ROUND [METRIC USERS]: starts the server and the client; sets srv_pid,
# srv_log (the server's log), cli_pid, target (the server's tunnel address) and records the connect time as METRIC
# (connect_ms), the vexlo server checking passwords against USERS ($work/users).
start_tunnel() {
  local kind=$1 round=$2 metric=${3:-connect_ms} users=${4:-$work/users} t0 t1 log
  log=$work/$kind-$round-$metric
  srv_log=$log-server.log
  if [ "$kind" = vexlo ]; then
    start server "$lab-srv" "$server_bin" --listen "$LAB_SERVER_IP:443" --cert "$work/pki/server.pem" \
      --key "$work/pki/server.key" --ca "$work/pki/ca.pem" --users "$users" --pool "$LAB_POOL" \
      --route "$LAB_POOL" --mtu "$MTU" --log-file "$log-server.log" \
      --control "$log-control.sock"
    srv_pid=$started
    wait_line "$log-server.log" "listening on" 10 || { cat "$log-server.log" >&2; return 1; }
    t0=$(now)
    ip netns exec "$lab-cli" "$client_bin" connect "$work/alice.json" --no-route --log-file "$log-client.log" \
      </dev/null >"$log-notifications" 2>>"$work/stderr" &
    cli_pid=$!
    pids+=("$cli_pid")
    wait_line "$log-notifications" "VPN is now connected" 30 ||
      { cat "$log-notifications" "$log-client.log" >&2; return 1; }
    t1=$(now)
    target=$LAB_SERVER_TUN_IP
  else
    start server "$lab-srv" openvpn --config "$work/ovpn-server.conf" --log "$log-server.log"
    srv_pid=$started
    wait_line "$log-server.log" "Initialization Sequence Completed" 10 || { cat "$log-server.log" >&2; return 1; }
    t0=$(now)
    start client "$lab-cli" openvpn --config "$work/ovpn-client.conf" --log "$log-client.log"
    cli_pid=$started
    wait_line "$log-client.log" "Initialization Sequence Completed" 30 || { cat "$log-client.log" >&2; return 1; }
    t1=$(now)
    target=$OVPN_SERVER_TUN_IP
  fi
  record "$kind" "$round" "$metric" "$($py -c "print(round(($t1 - $t0) * 1000))")"
}

# transfer KIND ROUND up|down: one iperf3 stream; throughput, retransmits and CPU.
transfer() {
  local kind=$1 round=$2 dir=$3 flags=() c0 s0 c1 s1 t0 t1 d0 q0 out
  [ "$dir" = down ] && flags=(--reverse)
  out=$work/$kind-$round-$dir.json
  d0=$(tun_drops)
  [ "$kind" = vexlo ] && q0=$(server_drops "$srv_log")
  c0=$(cpu_ticks "$cli_pid"); s0=$(cpu_ticks "$srv_pid"); t0=$(now)
  timeout $((seconds + 30)) ip netns exec "$lab-cli" iperf3 --client "$target" --port 5201 \
    --time "$seconds" --omit 1 --json "${flags[@]}" >"$out" 2>>"$work/stderr" || true
  c1=$(cpu_ticks "$cli_pid"); s1=$(cpu_ticks "$srv_pid"); t1=$(now)
  record "$kind" "$round" "${dir}_tun_drops" $(($(tun_drops) - d0))
  [ "$kind" = vexlo ] && record "$kind" "$round" "${dir}_server_drops" $(($(server_drops "$srv_log") - q0))
  $py - "$out" "$kind" "$round" "$dir" "$c0" "$c1" "$s0" "$s1" "$t0" "$t1" "$hz" >>"$results" <<'EOF'
import json, sys
path, kind, rnd, d = sys.argv[1:5]
c0, c1, s0, s1 = (int(x) for x in sys.argv[5:9])
t0, t1, hz = float(sys.argv[9]), float(sys.argv[10]), int(sys.argv[11])
try:
    end = json.load(open(path))["end"]
    mbps = end["sum_received"]["bits_per_second"] / 1e6
    retr = end["sum_sent"].get("retransmits", 0)
except Exception:
    mbps, retr = 0.0, -1
wall = t1 - t0
print(kind, rnd, f"{d}_mbps", f"{mbps:.0f}")
print(kind, rnd, f"{d}_retr", retr)
print(kind, rnd, f"{d}_cpu_client_pct", f"{(c1 - c0) / hz / wall * 100:.0f}")
print(kind, rnd, f"{d}_cpu_server_pct", f"{(s1 - s0) / hz / wall * 100:.0f}")
EOF
}

measure() {
  local kind=$1 round=$2 rtt
  start_tunnel "$kind" "$round"
  rtt=$(ip netns exec "$lab-cli" ping -q -c 20 -i 0.05 -W 2 "$target" |
    awk -F/ '/^rtt|^round-trip/ { print $5 }') || true  # no answer at all reads as nan
  record "$kind" "$round" rtt_ms "${rtt:-nan}"
  transfer "$kind" "$round" up
  transfer "$kind" "$round" down
  record "$kind" "$round" client_rss_mib "$(awk -v k="$(rss_kib "$cli_pid")" 'BEGIN { printf "%.1f", k / 1024 }')"
  stop_pid "$cli_pid"
  stop_pid "$srv_pid"
  sleep 0.5  # the kernel removes the tun devices with their last descriptor
  if [ "$kind" = vexlo ]; then
    start_tunnel vexlo "$round" connect_1k_ms "$work/users-1k"
    stop_pid "$cli_pid"
    stop_pid "$srv_pid"
    sleep 0.5
  fi
}

kinds=(vexlo)
[ "$compare" = 1 ] && kinds+=(openvpn)
for ((r = 1; r <= rounds; r++)); do
  # Alternate which tunnel goes first so that neither always meets the same background load.
  order=("${kinds[@]}")
  if [ "$compare" = 1 ] && [ $((r % 2)) = 0 ]; then order=(openvpn vexlo); fi
  for kind in "${order[@]}"; do
    echo "== round $r/$rounds: $kind (${seconds}s per direction)"
    measure "$kind" "$r"
  done
done
stop_pid "$iperf_pid"

echo "== load average $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
$py - "$results" "$compare" <<'EOF'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
compare = sys.argv[2] == "1"
data = {}
for kind, _, metric, value in rows:
    try:
        data.setdefault((kind, metric), []).append(float(value))
    except ValueError:
        pass
metrics = [
    ("up_mbps", "throughput client -> server (Mbit/s)"),
    ("down_mbps", "throughput server -> client (Mbit/s)"),
    ("up_retr", "retransmits client -> server"),
    ("down_retr", "retransmits server -> client"),
    ("up_tun_drops", "TUN device drops, client -> server"),
    ("down_tun_drops", "TUN device drops, server -> client"),
    ("up_server_drops", "vexlo server queue drops, client -> server"),
    ("down_server_drops", "vexlo server queue drops, server -> client"),
    ("up_cpu_client_pct", "client CPU, upload (% of a core)"),
    ("up_cpu_server_pct", "server CPU, upload (% of a core)"),
    ("down_cpu_client_pct", "client CPU, download (% of a core)"),
    ("down_cpu_server_pct", "server CPU, download (% of a core)"),
    ("up_cpu_per_gbit", "client + server CPU per Gbit/s, upload (% of a core)"),
    ("down_cpu_per_gbit", "client + server CPU per Gbit/s, download (% of a core)"),
    ("up_client_cpu_per_gbit", "client CPU per Gbit/s, upload (% of a core)"),
    ("down_client_cpu_per_gbit", "client CPU per Gbit/s, download (% of a core)"),
    ("rtt_ms", "idle round trip (ms)"),
    ("connect_ms", "connect time (ms)"),
    ("connect_1k_ms", "connect time, password hashed with 1,000 iterations (ms)"),
    ("client_rss_mib", "client RSS while connected (MiB)"),
]
# CPU per unit of traffic: client plus server CPU (% of a core) per Gbit/s, each round.
for (kind, rnd) in {(r[0], r[1]) for r in rows}:
    vals = {m: float(v) for k, r, m, v in rows if k == kind and r == rnd}
    for d in ("up", "down"):
        mbps = vals.get(f"{d}_mbps", 0)
        if mbps > 0:
            cpu = vals.get(f"{d}_cpu_client_pct", 0) + vals.get(f"{d}_cpu_server_pct", 0)
            data.setdefault((kind, f"{d}_cpu_per_gbit"), []).append(cpu / (mbps / 1000))
            client = vals.get(f"{d}_cpu_client_pct", 0)
            data.setdefault((kind, f"{d}_client_cpu_per_gbit"), []).append(client / (mbps / 1000))
def med(kind, metric):
    v = data.get((kind, metric))
    return statistics.median(v) if v else None
def fmt(x):
    if x is None:
        return "-"
    return f"{x:.2f}" if abs(x) < 10 else f"{x:.0f}"
head = ["", "vexlo"] + (["OpenVPN", "vexlo / OpenVPN"] if compare else [])
print("| " + " | ".join(head) + " |")
print("|" + " --- |" * len(head))
for key, label in metrics:
    v = med("vexlo", key)
    cells = [label, fmt(v)]
    if compare:
        o = med("openvpn", key)
        ratio = f"{v / o:.2f}" if v is not None and o else "-"
        cells += [fmt(o), ratio]
    print("| " + " | ".join(cells) + " |")
print()
print("medians over", len({r[1] for r in rows}), "rounds; every round:")
by = {}
for kind, rnd, metric, value in rows:
    by.setdefault((kind, rnd), []).append(f"{metric}={value}")
for (kind, rnd), items in by.items():
    print(f"  {kind} round {rnd}: " + " ".join(items))
EOF
