#!/usr/bin/env bash
# Tunnel benchmark: vexlo-server and the vexlo client in two network namespaces joined by a
# veth pair (scripts/lib/tunnel-lab.sh, 198.18.0.0/15 only), measured with iperf3 (one TCP
# stream through the tunnel, client to server and server to client), ping and /proc.
#
# usage: bench/tunnel.sh BUILD_DIR [--compare] [--rounds N] [--seconds S]
#                        [--link "delay 20ms loss 0.5%"]     (as root)
#
# Per round and per tunnel it reports: connect time (start of the client to its "connected"
# line), idle round trip through the tunnel (ping), throughput, retransmits and TUN device
# drops in each direction, the round trip of a ping through the tunnel beside each transfer
# (every 20 ms: median, 95th percentile, share lost), the retransmission time-outs and
# retransmitted segments of all TCP in both namespaces during it (the outer connection's and
# iperf3's), CPU time of the client and the server during each transfer (from /proc/PID/stat,
# as a share of one core), and the client's resident memory while connected (after the
# transfers). The summary is the median over the rounds.
#
# --link puts a fault on the path between the namespaces (scripts/lib/link-faults.sh): a
# delay in each direction (vde2's wirefilter between two taps) and random loss of the
# tunnel's own packets in each direction (nftables, on arrival). The path's own idle round
# trip is reported beside the tunnel's.
#
# --compare also runs OpenVPN (Debian's package: over TCP and over UDP, AES-256-GCM,
# disable-dco, the same tunnel MTU, certificates from the same openssl-made CA) in the same
# namespaces, each tunnel in turn within a round (the first one rotating from round to
# round), and prints vexlo / OpenVPN for each figure.
#
# It builds nothing. It installs iperf3 (openvpn with --compare, vde2 and nftables with
# --link) from Debian when missing.
# Every wait is bounded; every process is stopped by the PID it started; the namespaces and the
# temporary folder are removed on exit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
usage() { echo "usage: $0 BUILD_DIR [--compare] [--rounds N] [--seconds S] [--link \"delay 20ms loss 0.5%\"]" >&2; exit 2; }
[ $# -ge 1 ] || usage
[ -d "$1" ] || usage
build=$(cd "$1" && pwd)
shift
compare=0
rounds=3
seconds=10
link=
while [ $# -gt 0 ]; do
  case $1 in
    --compare) compare=1 ;;
    --rounds) [ $# -ge 2 ] || usage; rounds=$2; shift ;;
    --seconds) [ $# -ge 2 ] || usage; seconds=$2; shift ;;
    --link) [ $# -ge 2 ] || usage; link=$2; shift ;;
    *) usage ;;
  esac
  shift
done
[[ $rounds =~ ^[1-9][0-9]*$ && $seconds =~ ^[1-9][0-9]*$ && $seconds -ge 3 ]] || usage
# shellcheck source=scripts/lib/tunnel-lab.sh
source "$root/scripts/lib/tunnel-lab.sh"
# shellcheck source=scripts/lib/link-faults.sh
source "$root/scripts/lib/link-faults.sh"
link_parse "$link" || usage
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
[ "$LINK_DELAY_MS" != 0 ] && ! command -v wirefilter >/dev/null && need+=(vde2)
[ "$LINK_LOSS_PCT" != 0 ] && ! command -v nft >/dev/null && need+=(nftables)
if [ ${#need[@]} -gt 0 ]; then
  echo "== installing ${need[*]} (Debian)"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi
py=/usr/bin/python3

OVPN_SERVER_TUN_IP=198.18.4.1
MTU=1400
lab=vxb$$
work=$(mktemp -d /tmp/vexlo-bench.XXXXXX)
pids=()
# The link's daemons detach, so they are stopped by link_delay_down rather than as children.
link_dir=
bench_cleanup() {
  if [ -n "$link_dir" ]; then link_delay_down "$link_dir"; fi
  lab_cleanup
}
trap bench_cleanup EXIT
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
# dropped_out and dropped_in counters), then those it shed at the tunnel's entrance
# (shed_at_entrance), asked for with SIGUSR1 and read from its log.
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
  awk -v l="$line" 'BEGIN { n = 0; s = 0; split(l, f, /[ "]+/); for (i in f) { if (f[i] ~ /^dropped_(in|out)=[0-9]+$/) { sub(/^[^=]*=/, "", f[i]); n += f[i] } else if (f[i] ~ /^shed_at_entrance=[0-9]+$/) { sub(/^[^=]*=/, "", f[i]); s += f[i] } } print n, s }'
}
# tcp_counters: "TIMEOUTS RETRANSMITS", the retransmission time-outs and retransmitted segments
# of all TCP in both namespaces so far (the outer connection's and iperf3's together).
tcp_counters() {
  local ns
  for ns in "$lab-srv" "$lab-cli"; do
    ip netns exec "$ns" nstat -asz TcpExtTCPTimeouts TcpRetransSegs
  done | awk '/^TcpExtTCPTimeouts/ { t += $2 } /^TcpRetransSegs/ { r += $2 } END { print t + 0, r + 0 }'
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
if [ "$LINK_DELAY_MS" != 0 ]; then
  lab_netns_up "$lab" through
  link_dir=$work/link
  link_delay_up "$lab" "$link_dir" "$LINK_DELAY_MS"
else
  lab_netns_up "$lab"
fi
if [ "$LINK_LOSS_PCT" != 0 ]; then link_loss_up "$lab" "$LINK_LOSS_PCT" 443 1194; fi
if [ -n "$link" ]; then
  echo "== link: ${LINK_DELAY_MS} ms each way, ${LINK_LOSS_PCT}% of the tunnel's packets lost each way"
  # The bridges and the hub learn their first frames slowly; let the path settle.
  ip netns exec "$lab-cli" ping -q -c 20 -i 0.1 -W 2 "$LAB_SERVER_IP" >/dev/null || true
fi

start iperf3 "$lab-srv" iperf3 --server --port 5201
iperf_pid=$started
sleep 0.3

if [ "$compare" = 1 ]; then
  openvpn --version | head -1
  for proto in tcp udp; do
    lab_openvpn_conf server "$proto" "$work/pki" "$MTU" "verb 3" >"$work/openvpn-$proto-server.conf"
    lab_openvpn_conf client "$proto" "$work/pki" "$MTU" "verb 3" >"$work/openvpn-$proto-client.conf"
  done
fi

# One results line per measurement: "TUNNEL ROUND METRIC VALUE".
results=$work/results
: >"$results"
record() { echo "$1 $2 $3 $4" >>"$results"; }

# start_tunnel vexlo|openvpn-tcp|openvpn-udp ROUND [METRIC USERS]: starts the server and the client; sets srv_pid,
# srv_log (the server's log), cli_pid, target (the server's tunnel address) and records the connect time as METRIC
# (connect_ms), the vexlo server checking passwords against USERS ($work/users).
start_tunnel() {
  local kind=$1 round=$2 metric=${3:-connect_ms} users=${4:-$work/users} t0 t1 log
  log=$work/$kind-$round-$metric
  srv_log=$log-server.log
  if [ "$kind" = vexlo ]; then
    start server "$lab-srv" "$server_bin" --listen "$LAB_SERVER_IP:443" --cert "$work/pki/server.pem" \
      --key "$work/pki/server.key" --ca "$work/pki/ca.pem" --users "$users" --pool "$LAB_POOL" \
      --mtu "$MTU" --log-file "$log-server.log" \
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
    start server "$lab-srv" openvpn --config "$work/$kind-server.conf" --log "$log-server.log"
    srv_pid=$started
    wait_line "$log-server.log" "Initialization Sequence Completed" 10 || { cat "$log-server.log" >&2; return 1; }
    t0=$(now)
    start client "$lab-cli" openvpn --config "$work/$kind-client.conf" --log "$log-client.log"
    cli_pid=$started
    wait_line "$log-client.log" "Initialization Sequence Completed" 30 || { cat "$log-client.log" >&2; return 1; }
    t1=$(now)
    target=$OVPN_SERVER_TUN_IP
  fi
  record "$kind" "$round" "$metric" "$($py -c "print(round(($t1 - $t0) * 1000))")"
}

# transfer KIND ROUND up|down: one iperf3 stream with a ping beside it (every 20 ms, from the
# end of iperf3's first, omitted second to about its end); throughput, retransmits, the
# ping's round trips, TCP's time-outs and CPU.
transfer() {
  local kind=$1 round=$2 dir=$3 flags=() c0 s0 c1 s1 t0 t1 d0 q0 e0 q1 e1 k0 k1 out pings ping_pid
  [ "$dir" = down ] && flags=(--reverse)
  out=$work/$kind-$round-$dir.json
  pings=$work/$kind-$round-$dir.ping
  d0=$(tun_drops)
  k0=$(tcp_counters)
  [ "$kind" = vexlo ] && read -r q0 e0 < <(server_drops "$srv_log")
  c0=$(cpu_ticks "$cli_pid"); s0=$(cpu_ticks "$srv_pid"); t0=$(now)
  timeout $((seconds + 10)) ip netns exec "$lab-cli" sh -c 'sleep 1; exec ping -n -i 0.02 -c "$1" -W 2 "$2"' \
    ping $((seconds * 50)) "$target" >"$pings" 2>&1 &
  ping_pid=$!
  pids+=("$ping_pid")
  timeout $((seconds + 30)) ip netns exec "$lab-cli" iperf3 --client "$target" --port 5201 \
    --time "$seconds" --omit 1 --json "${flags[@]}" >"$out" 2>>"$work/stderr" || true
  c1=$(cpu_ticks "$cli_pid"); s1=$(cpu_ticks "$srv_pid"); t1=$(now)
  wait "$ping_pid" || true  # bounded by its time-out
  stop_pid "$ping_pid"
  k1=$(tcp_counters)
  record "$kind" "$round" "${dir}_tun_drops" $(($(tun_drops) - d0))
  if [ "$kind" = vexlo ]; then
    read -r q1 e1 < <(server_drops "$srv_log")
    record "$kind" "$round" "${dir}_server_drops" $((q1 - q0))
    [ "$dir" = down ] && record "$kind" "$round" down_server_shed $((e1 - e0))
  fi
  $py - "$out" "$kind" "$round" "$dir" "$c0" "$c1" "$s0" "$s1" "$t0" "$t1" "$hz" "$pings" $k0 $k1 >>"$results" <<'EOF'
import json, math, re, statistics, sys
path, kind, rnd, d = sys.argv[1:5]
c0, c1, s0, s1 = (int(x) for x in sys.argv[5:9])
t0, t1, hz = float(sys.argv[9]), float(sys.argv[10]), int(sys.argv[11])
text = open(sys.argv[12]).read()
timeouts0, retrans0, timeouts1, retrans1 = (int(x) for x in sys.argv[13:17])
times = sorted(float(t) for t in re.findall(r"time=([0-9.]+) ms", text))
sent = re.search(r"([0-9]+) packets transmitted", text)
sent = int(sent.group(1)) if sent else 0
if times:
    print(kind, rnd, f"{d}_ping_p50_ms", f"{statistics.median(times):.2f}")
    print(kind, rnd, f"{d}_ping_p95_ms", f"{times[math.ceil(0.95 * len(times)) - 1]:.2f}")
if sent:
    print(kind, rnd, f"{d}_ping_lost_pct", f"{(sent - len(times)) / sent * 100:.1f}")
print(kind, rnd, f"{d}_tcp_timeouts", timeouts1 - timeouts0)
print(kind, rnd, f"{d}_tcp_retrans_all", retrans1 - retrans0)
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
  if [ -n "$link" ]; then
    rtt=$(ip netns exec "$lab-cli" ping -q -c 20 -i 0.05 -W 2 "$LAB_SERVER_IP" |
      awk -F/ '/^rtt|^round-trip/ { print $5 }') || true
    record "$kind" "$round" path_rtt_ms "${rtt:-nan}"
  fi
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
[ "$compare" = 1 ] && kinds+=(openvpn-tcp openvpn-udp)
for ((r = 1; r <= rounds; r++)); do
  # Rotate which tunnel goes first so that none always meets the same background load.
  order=()
  for ((i = 0; i < ${#kinds[@]}; i++)); do order+=("${kinds[(i + r - 1) % ${#kinds[@]}]}"); done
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
    ("up_ping_p50_ms", "ping beside the upload, median (ms)"),
    ("up_ping_p95_ms", "ping beside the upload, 95th percentile (ms)"),
    ("up_ping_lost_pct", "ping beside the upload, lost (%)"),
    ("down_ping_p50_ms", "ping beside the download, median (ms)"),
    ("down_ping_p95_ms", "ping beside the download, 95th percentile (ms)"),
    ("down_ping_lost_pct", "ping beside the download, lost (%)"),
    ("up_tcp_timeouts", "TCP retransmission time-outs, upload (all TCP)"),
    ("down_tcp_timeouts", "TCP retransmission time-outs, download (all TCP)"),
    ("up_tcp_retrans_all", "TCP retransmitted segments, upload (all TCP)"),
    ("down_tcp_retrans_all", "TCP retransmitted segments, download (all TCP)"),
    ("up_tun_drops", "TUN device drops, client -> server"),
    ("down_tun_drops", "TUN device drops, server -> client"),
    ("up_server_drops", "vexlo server queue drops, client -> server"),
    ("down_server_drops", "vexlo server queue drops, server -> client"),
    ("down_server_shed", "vexlo server: shed at the tunnel's entrance, server -> client"),
    ("up_cpu_client_pct", "client CPU, upload (% of a core)"),
    ("up_cpu_server_pct", "server CPU, upload (% of a core)"),
    ("down_cpu_client_pct", "client CPU, download (% of a core)"),
    ("down_cpu_server_pct", "server CPU, download (% of a core)"),
    ("up_cpu_per_gbit", "client + server CPU per Gbit/s, upload (% of a core)"),
    ("down_cpu_per_gbit", "client + server CPU per Gbit/s, download (% of a core)"),
    ("up_client_cpu_per_gbit", "client CPU per Gbit/s, upload (% of a core)"),
    ("down_client_cpu_per_gbit", "client CPU per Gbit/s, download (% of a core)"),
    ("rtt_ms", "idle round trip (ms)"),
    ("path_rtt_ms", "idle round trip of the path itself (ms)"),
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
others = [("openvpn-tcp", "OpenVPN TCP"), ("openvpn-udp", "OpenVPN UDP")] if compare else []
head = ["", "vexlo"] + [name for _, name in others] + [f"vexlo / {name}" for _, name in others]
print("| " + " | ".join(head) + " |")
print("|" + " --- |" * len(head))
for key, label in metrics:
    v = med("vexlo", key)
    if v is None and not any(med(kind, key) is not None for kind, _ in others):
        continue
    cells = [label, fmt(v)] + [fmt(med(kind, key)) for kind, _ in others]
    for kind, _ in others:
        o = med(kind, key)
        cells.append(f"{v / o:.2f}" if v is not None and o else "-")
    print("| " + " | ".join(cells) + " |")
print()
print("medians over", len({r[1] for r in rows}), "rounds; every round:")
by = {}
for kind, rnd, metric, value in rows:
    by.setdefault((kind, rnd), []).append(f"{metric}={value}")
for (kind, rnd), items in by.items():
    print(f"  {kind} round {rnd}: " + " ".join(items))
EOF
