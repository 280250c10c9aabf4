#!/usr/bin/env bash
# Server scale benchmark: one vexlo-server (pinned to 8 cores) under many tunnels, against
# OpenVPN's server (Debian's openvpn, TCP) where real OpenVPN clients can take part.
#
# usage: bench/server-scale.sh BUILD_DIR [--quick] [--cases idle,storm,clients,openvpn] [--keep DIR]
#                                                          (as root)
#
# BUILD_DIR holds server/vexlo-server, client/cli/vexlo and bench/vexlo-loadgen (any build: the
# lead runs it against several). Everything runs in network namespaces made here, on one
# bridge in the server's namespace (198.18.0.1/24); the addresses are from 198.18.0.0/15 only:
#   $lab-srv   the server, its bridge, its tun (pool 198.18.64.0/18; OpenVPN's 198.18.4.0/24)
#   $lab-gen   the load generator at 198.18.0.2; its tunnels bind to 198.19.x.y (one address
#              each, answered through a local route, routed to it by the server's namespace)
#   $lab-cN    a real client (vexlo or openvpn) each, at 198.18.0.(9+N); c0 is the probe
#
# Cases (--quick: smaller counts, a couple of minutes):
#   1. idle tunnels made by vexlo-loadgen at 1,000, 4,000 and 10,000 (quick: 100, 200), users
#      hashed with 1,000 PBKDF2 iterations: the server's threads, its RSS, PSS and own
#      (anonymous) memory per tunnel (against the server with only the probe connected), and
#      the probe's ping through its tunnel (p50/p90/p99). A level whose threads would not fit
#      in the machine's pid_max (as measured at the level before) is not run, and the table
#      says so.
#   2. a connect storm: 1,000 generator tunnels (quick: 100) started together, users with the
#      default hash strength: time until all are connected, how many gave up, how many were
#      told "busy" (the close message before the open result) and retried on the client's
#      spread schedule, and the time beyond the hashing (count x one hash / 8 cores).
#   3. 200 real clients (quick: 20), each in its namespace, started together (time until all
#      are connected; the server's threads and memory per tunnel), then uploading together for
#      30 s (quick: 10) with one iperf3 stream each to an iperf3 server of its own: aggregate,
#      Jain fairness and slowest against fastest over the seconds in which every stream ran
#      (the iperf3 servers' own figures), the idle probe's ping beside them (p50/p90), the
#      server's CPU.
#   4. one client: one iperf3 upload and the idle round trip (bench/tunnel.sh measures more).
# --cases runs only those (all by default); --keep DIR copies the logs, the generators' reports,
# iperf3's and ping's output there (no keys, no passwords).
# Cores: the server has 0-7; on a machine of 11 cores or more the probe has the last core to
# itself and everything else (clients, iperf3, the generator) the cores between.
# Cases 3 and 4 run again with OpenVPN (TCP, the same namespaces and iperf3 servers); the
# generator speaks only vexlo's wire, so OpenVPN's cells of cases 1 and 2 are "-".
#
# It builds nothing; it installs iperf3 and openvpn from Debian when missing. Every wait is
# bounded, every process is stopped by the PID it started, and the namespaces and the
# temporary folder are removed on exit.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
usage() { echo "usage: $0 BUILD_DIR [--quick] [--cases idle,storm,clients,openvpn] [--keep DIR]" >&2; exit 2; }
[ $# -ge 1 ] && [ -d "$1" ] || usage
build=$(cd "$1" && pwd)
shift
quick=0
cases=(idle storm clients openvpn)
keep=
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --cases)
      [ $# -ge 2 ] || usage
      IFS=, read -r -a cases <<<"$2"
      for c in "${cases[@]}"; do [[ $c =~ ^(idle|storm|clients|openvpn)$ ]] || usage; done
      shift ;;
    --keep) [ $# -ge 2 ] || usage; keep=$2; shift ;;
    *) usage ;;
  esac
  shift
done
wants() { [[ " ${cases[*]} " == *" $1 "* ]]; }
if [ "$quick" = 1 ]; then
  idle_levels=(100 200) storm_size=100 uploaders=20 upload_seconds=10
else
  idle_levels=(1000 4000 10000) storm_size=1000 uploaders=200 upload_seconds=30
fi
# shellcheck source=scripts/lib/tunnel-lab.sh
source "$root/scripts/lib/tunnel-lab.sh"
if [ "$(id -u)" -ne 0 ]; then
  echo "bench: run as root (network namespaces and TUN devices need it)" >&2
  exit 1
fi
server_bin=$build/server/vexlo-server
client_bin=$build/client/cli/vexlo
loadgen_bin=$build/bench/vexlo-loadgen
for bin in "$server_bin" "$client_bin" "$loadgen_bin"; do
  [ -x "$bin" ] || { echo "bench: $bin is missing; build vexlo, vexlo-server and vexlo-loadgen" >&2; exit 2; }
done
need=()
command -v iperf3 >/dev/null || need+=(iperf3)
command -v ping >/dev/null || need+=(iputils-ping)
command -v openvpn >/dev/null || need+=(openvpn)
if [ ${#need[@]} -gt 0 ]; then
  echo "== installing ${need[*]} (Debian)"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi
py=/usr/bin/python3

SERVER_CORES=0-7
# With cores to spare, the probe (client c0 and its ping) gets the last core to itself and the
# load (the other clients, iperf3 on both ends, the generator) the cores between: the probe's
# figures then show what the server makes it wait, not the machine's run queue. With fewer
# cores everything but the server shares the machine (and the table says so).
ncores=$(nproc)
if [ "$ncores" -ge 11 ]; then
  PROBE_CORES=$((ncores - 1)) LOAD_CORES=8-$((ncores - 2))
else
  PROBE_CORES=0-$((ncores - 1)) LOAD_CORES=0-$((ncores - 1))
fi
POOL=198.18.64.0/18
SERVER_TUN_IP=198.18.64.1
OVPN_SERVER_TUN_IP=198.18.4.1
GEN_IP=198.18.0.2
GEN_SOURCES=198.19.0.0/16
MTU=1400
LOW_ITERATIONS=1000
max_idle=${idle_levels[-1]}
lab=vxs$$
work=$(mktemp -d "${TMPDIR:-/tmp}/vexlo-scale.XXXXXX")
pids=()
namespaces=()
results=$work/results
: >"$results"
record() { echo "$1 $2" >>"$results"; }

# still_running PID...: each PID is still a running child of this script; otherwise the case
# is marked broken (broken=1) and run once more: on this shared machine a process of the
# bench has been seen to get a SIGTERM from outside it.
broken=0
still_running() {
  local pid
  for pid in "$@"; do
    lab_owns "$pid" && [[ "$(ps -o stat= -p "$pid" 2>/dev/null)" != Z* ]] && continue
    echo "   process $pid ended before its case did: $(ps -o args= -p "$pid" 2>/dev/null || echo gone)"
    broken=1
  done
  return 0
}
cleanup() {
  local pid ns
  for pid in "${pids[@]}"; do if lab_owns "$pid"; then kill -TERM "$pid" 2>/dev/null || true; fi; done
  for pid in "${pids[@]}"; do lab_stop "$pid" 10; done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  if [ -n "$keep" ]; then
    mkdir -p "$keep" && find "$work" -maxdepth 1 -type f \( -name '*.log' -o -name '*.out' -o -name '*.json' \
      -o -name '*.report' -o -name 'ping-*' -o -name results \) -exec cp {} "$keep/" \; || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
set -E
trap 'echo "bench: line $LINENO failed: $BASH_COMMAND" >&2' ERR
trap 'exit 130' INT TERM

# start NETNS LOG CMD...: CMD in NETNS in the background, its output in LOG; its PID in $started.
start() {
  local netns=$1 log=$2
  shift 2
  ip netns exec "$netns" "$@" </dev/null >"$log" 2>&1 &
  started=$!
  pids+=("$started")
}
# stop_pids PID...: SIGTERM to all, then each reaped within its bound, and forgotten.
stop_pids() {
  local pid kept=() p
  for pid in "$@"; do if lab_owns "$pid"; then kill -TERM "$pid" 2>/dev/null || true; fi; done
  for pid in "$@"; do lab_stop "$pid" 15; done
  for p in "${pids[@]}"; do [[ " $* " == *" $p "* ]] || kept+=("$p"); done
  pids=("${kept[@]}")
}
now() { date +%s.%N; }
ip_add() { $py -c "import ipaddress,sys; print(ipaddress.ip_address(sys.argv[1]) + int(sys.argv[2]))" "$1" "$2"; }
# The readers of /proc answer 0 for a process that has ended (still_running tells).
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
pss_kib() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
# The process's own memory (heap, stacks), without the pages of code it shares with the clients
# on the machine (their libssl and libc), which RSS counts whole and PSS shares out.
anon_kib() { awk '/^RssAnon:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
tasks_on_machine() { awk '{ split($4, f, "/"); print f[2] }' /proc/loadavg; }
hz=$(getconf CLK_TCK)

echo "== namespaces under $lab, certificates, users"
ip netns add "$lab-srv"
namespaces+=("$lab-srv")
ip -n "$lab-srv" -batch - <<EOF
link set lo up
link add br0 type bridge
addr add $LAB_SERVER_IP/24 dev br0
link set br0 up
route add $GEN_SOURCES via $GEN_IP
EOF
# join NAME ADDRESS: a namespace on the bridge.
join() {
  local ns=$lab-$1
  ip netns add "$ns"
  namespaces+=("$ns")
  ip link add "v$1" netns "$lab-srv" type veth peer name eth0 netns "$ns"
  ip -n "$lab-srv" link set "v$1" master br0 up
  ip -n "$ns" -batch - <<EOF
link set lo up
addr add $2/24 dev eth0
link set eth0 up
route add default via $LAB_SERVER_IP dev eth0
EOF
}
join gen "$GEN_IP"
ip -n "$lab-gen" route add local "$GEN_SOURCES" dev lo
for ((i = 0; i <= uploaders; i++)); do join "c$i" "198.18.0.$((i + 9))"; done

lab_pki "$work/pki"
password=$(openssl rand -hex 12)
p12_password=$(openssl rand -hex 12)
printf '%s\n' "$password" >"$work/password"
chmod 600 "$work/password"
# make_users PREFIX COUNT ITERATIONS: PREFIX1..PREFIXCOUNT into $work/users.PREFIX, hashed on
# every core at once (adduser rewrites its file whole, so each shard has its own).
make_users() {
  local prefix=$1 count=$2 iterations=$3 shards shard try jobs failed
  shards=$(nproc)
  failed=$(seq 0 $((shards - 1)))
  # A shard whose process was ended from outside (seen on the shared machine) runs once more.
  for try in 1 2; do
    jobs=()
    for shard in $failed; do
      (for ((i = shard + 1; i <= count; i += shards)); do
        printf '%s\n' "$password" |
          "$server_bin" adduser "$work/users.$prefix.$shard" "$prefix$i" --iterations "$iterations" >/dev/null 2>&1 || exit 1
      done) &
      jobs+=("$shard:$!")
    done
    failed=
    for shard in "${jobs[@]}"; do wait "${shard#*:}" || failed+=" ${shard%%:*}"; done
    [ -z "$failed" ] && break
  done
  [ -z "$failed" ] || { echo "bench: cannot add the $prefix users" >&2; return 1; }
  cat "$work/users.$prefix".* >"$work/users.$prefix"
  rm -f "$work/users.$prefix".*
}

t0=$(now)
: >"$work/users.gen"
: >"$work/users.storm"
wants idle && make_users gen "$max_idle" "$LOW_ITERATIONS"
make_users real "$((uploaders + 1))" "$LOW_ITERATIONS"
t1=$(now)
wants storm && make_users storm "$storm_size" 600000
t2=$(now)
cat "$work/users.gen" "$work/users.real" "$work/users.storm" >"$work/users"
chmod 600 "$work/users"
echo "   $(grep -c . "$work/users.gen" "$work/users.real" | awk -F: '{ n += $2 } END { print n }') users at" \
  "$LOW_ITERATIONS iterations in $($py -c "print(f'{$t1 - $t0:.1f}')") s, $(grep -c . "$work/users.storm" || true) at" \
  "600,000 in $($py -c "print(f'{$t2 - $t1:.1f}')") s ($(nproc) at once)"
lab_profile "$work/pki" "$work/real1.json" real1 "$password" "$p12_password"
for ((i = 2; i <= uploaders + 1; i++)); do
  (umask 077 && sed "s/\"username\":\"real1\"/\"username\":\"real$i\"/" "$work/real1.json" >"$work/real$i.json")
done
# hash_time: the CPU time of one PBKDF2 check at the default strength (user and system time of
# an adduser, which is nearly all the hash), on each of the server's cores at once; the
# median, in milliseconds. CPU time, so that the other work on the machine does not count.
hash_time() {
  local cores core jobs=()
  cores=$($py -c "import sys; a, b = sys.argv[1].split('-'); print(' '.join(map(str, range(int(a), int(b) + 1))))" "$SERVER_CORES")
  for core in $cores; do
    (TIMEFORMAT='%U %S'
      { time printf '%s\n' "$password" |
        taskset -c "$core" "$server_bin" adduser "$work/hash-probe.$core" probe >/dev/null 2>&1; } 2>"$work/hash-cpu.$core"
      awk '{ printf "%d\n", ($1 + $2) * 1000 }' "$work/hash-cpu.$core" >"$work/hash-ms.$core") &
    jobs+=($!)
  done
  for core in "${jobs[@]}"; do wait "$core"; done
  cat "$work"/hash-ms.* | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
  rm -f "$work"/hash-ms.* "$work"/hash-cpu.* "$work"/hash-probe.*
}

# server_up TAG [FLAGS...]: vexlo-server pinned to the server's cores; srv_pid, srv_log.
server_up() {
  local tag=$1
  shift
  srv_log=$work/server-$tag.log
  start "$lab-srv" "$work/server-$tag.out" taskset -c "$SERVER_CORES" "$server_bin" --listen "$LAB_SERVER_IP:443" \
    --cert "$work/pki/server.pem" --key "$work/pki/server.key" --ca "$work/pki/ca.pem" --users "$work/users" \
    --pool "$POOL" --mtu "$MTU" --log-file "$srv_log" --control "$work/control-$tag.sock" "$@"
  srv_pid=$started
  lab_wait_for "$srv_log" "listening on" 20 || { tail -n 20 "$srv_log" "$work/server-$tag.out" >&2; return 1; }
}

# probe_up TAG SESSIONS: the load average noted, a server for SESSIONS sessions, and the probe
# (a real vexlo client in c0) connected to it.
probe_up() {
  record "load_$1" "$(cut -d' ' -f1 /proc/loadavg)"
  server_up "$1" --max-sessions "$2"
  client_up 0 real1
  lab_wait_for "$work/client-0.out" "VPN is now connected" 30 || { cat "$work/client-0.out" >&2; exit 1; }
}

# client_up N USER: the vexlo client in namespace cN; its PID in cli_pids[N].
declare -A cli_pids
client_up() {
  local cores=$LOAD_CORES
  [ "$1" = 0 ] && cores=$PROBE_CORES
  start "$lab-c$1" "$work/client-$1.out" taskset -c "$cores" "$client_bin" connect "$work/$2.json" --no-route \
    --name "$2" --log-file "$work/client-$1.log"
  cli_pids[$1]=$started
}
# wait_clients PREFIX TEXT FIRST LAST SECONDS SUFFIX: until the file PREFIX<i>SUFFIX of each
# client i from FIRST to LAST holds TEXT.
wait_clients() {
  local prefix=$1 text=$2 first=$3 last=$4 bound=$5 suffix=$6 i n t
  for ((t = 0; t < bound * 2; t++)); do
    n=0
    for ((i = first; i <= last; i++)); do grep -qF -- "$text" "$prefix$i$suffix" 2>/dev/null && n=$((n + 1)); done
    [ "$n" -eq $((last - first + 1)) ] && return 0
    sleep 0.5
  done
  echo "bench: only $n of $((last - first + 1)) clients said \"$text\" within $bound s" >&2
  return 1
}

# ping_stats KEY NETNS TARGET COUNT INTERVAL: the round trips' p50, p90, p99 and loss.
ping_stats() {
  local key=$1 out=$work/ping-$1
  timeout $(($4 / 10 + 30)) ip netns exec "$2" taskset -c "$PROBE_CORES" ping -n -i "$5" -c "$4" -W 2 "$3" >"$out" 2>&1 || true
  $py - "$out" "$key" >>"$results" <<'EOF'
import math, re, sys
text = open(sys.argv[1]).read()
key = sys.argv[2]
times = sorted(float(t) for t in re.findall(r"time=([0-9.]+) ms", text))
sent = re.search(r"([0-9]+) packets transmitted", text)
def pct(p):
    return times[max(0, math.ceil(p * len(times)) - 1)]
if times:
    print(f"{key}_p50 {pct(0.5):.3f}\n{key}_p90 {pct(0.9):.3f}\n{key}_p99 {pct(0.99):.3f}")
if sent and int(sent.group(1)):
    print(f"{key}_lost {(int(sent.group(1)) - len(times)) / int(sent.group(1)) * 100:.1f}")
EOF
}

# loadgen TAG COUNT PREFIX FIRST_USER SOURCE CONCURRENCY: a generator run in the background;
# gen_pid, its output in $work/gen-TAG.out.
loadgen() {
  start "$lab-gen" "$work/gen-$1.out" taskset -c "$LOAD_CORES" "$loadgen_bin" --server "$LAB_SERVER_IP:443" --ca "$work/pki/ca.pem" \
    --cert "$work/pki/client.pem" --key "$work/pki/client.key" --users "$3" --first-user "$4" \
    --password-file "$work/password" --count "$2" --source "$5" --concurrency "$6" --threads 4 \
    --report "$work/gen-$1.report"
  gen_pid=$started
}
# wait_settled OUT SECONDS PID...: until the generator writing OUT says every tunnel has settled;
# fails at once when one of the PIDs has ended, and after SECONDS.
wait_settled() {
  local out=$1 bound=$2 i
  shift 2
  for ((i = 0; i < bound * 10; i++)); do
    grep -q '^loadgen: settled' "$out" 2>/dev/null && return 0
    if ((i % 10 == 0)); then
      broken_before=$broken
      still_running "$@"
      [ "$broken" = 1 ] && [ "$broken_before" = 0 ] && return 1
    fi
    sleep 0.1
  done
  return 1
}
last_progress() { grep '^loadgen: t=' "$1" | tail -n 1 || true; }
field() { sed -n "s/.*\b$1=\([0-9.-]*\).*/\1/p" <<<"$2"; }

# iperf_up FIRST LAST: an iperf3 server in the server's namespace on each port 5200+FIRST to
# 5200+LAST, for one test each (started for each use: a server left running between the cases
# is one more process for a stray signal to end); their PIDs in iperf_pids.
iperf_up() {
  local i
  iperf_pids=()
  for ((i = $1; i <= $2; i++)); do
    start "$lab-srv" /dev/null taskset -c "$LOAD_CORES" iperf3 --server --one-off --json --port $((5200 + i))
    iperf_pids+=("$started")
  done
  sleep 0.5
}

# upload KIND N TARGET: N clients (c1..cN) upload together, one iperf3 stream each to the
# server's iperf3 on port 5200+i, while the probe (c0) pings; aggregate, fairness, server CPU.
upload() {
  local kind=$1 n=$2 target=$3 i jobs=() c0 c1 a b ping_pid
  iperf_up 1 "$n"
  for ((i = 1; i <= n; i++)); do
    timeout $((upload_seconds + 60)) ip netns exec "$lab-c$i" taskset -c "$LOAD_CORES" iperf3 --client "$target" --port $((5200 + i)) \
      --time "$upload_seconds" --json --get-server-output >"$work/iperf-$kind-$i.json" 2>/dev/null &
    jobs+=($!)
  done
  timeout $((upload_seconds + 30)) ip netns exec "$lab-c0" taskset -c "$PROBE_CORES" sh -c 'sleep 1; exec ping -n -i 0.02 -c "$1" -W 2 "$2"' \
    ping $(((upload_seconds - 2) * 50)) "$target" >"$work/ping-$kind-beside" 2>&1 &
  ping_pid=$!
  a=$(now); c0=$(cpu_ticks "$srv_pid")
  for i in "${jobs[@]}"; do wait "$i" || true; done  # each bounded by its time-out
  stop_pids "${iperf_pids[@]}"
  b=$(now); c1=$(cpu_ticks "$srv_pid")
  wait "$ping_pid" || true
  record "${kind}_upload_server_cores" "$($py -c "print(f'{($c1 - $c0) / $hz / ($b - $a):.2f}')")"
  $py - "$work" "$kind" "$n" >>"$results" <<'EOF'
import json, math, re, sys
work, kind, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
# Each stream's received bytes, second by second (the iperf3 server's own intervals), on one
# clock. The streams do not all get going at once (a loaded server may let a client's
# connection through many seconds after the others'), so the rates are taken over one window,
# from the median stream's start to the median stream's end (a second in from each): a stream
# that had not started yet counts as receiving nothing then.
import statistics
streams = []
for i in range(1, n + 1):
    try:
        so = json.load(open(f"{work}/iperf-{kind}-{i}.json"))["server_output_json"]
        base = so["start"]["timestamp"]["timesecs"]
        streams.append([(base + v["sum"]["start"], base + v["sum"]["end"], v["sum"]["bytes"]) for v in so["intervals"]])
    except Exception:
        streams.append([])
ran = [s for s in streams if s]
print(f"{kind}_upload_failed {n - len(ran)}")
if ran:
    starts = [s[0][0] for s in ran]
    w0 = statistics.median(starts) + 1
    w1 = statistics.median(s[-1][1] for s in ran) - 1
    print(f"{kind}_upload_start_spread_s {max(starts) - min(starts):.0f}")
    print(f"{kind}_upload_late {sum(1 for t in starts if t > min(starts) + 2) + n - len(ran)}")
    print(f"{kind}_upload_window_s {max(0, w1 - w0):.0f}")
    rates = []
    for s in ran:  # a stream that never ran is the bench's fault, counted as failed
        got = sum(b * max(0.0, min(e, w1) - max(a, w0)) / (e - a) for a, e, b in s if e > a)
        rates.append(got * 8 / (w1 - w0) if w1 > w0 else 0.0)
    total = sum(rates)
    if w1 - w0 >= 3 and total > 0:
        print(f"{kind}_upload_gbps {total / 1e9:.2f}")
        print(f"{kind}_upload_jain {total * total / (len(rates) * sum(r * r for r in rates)):.3f}")
        slow = min(rates)
        print(f"{kind}_upload_spread {max(rates) / slow:.2f}" if slow > 0 else f"{kind}_upload_spread inf")
        print(f"{kind}_upload_slowest_mbps {slow / 1e6:.2f}")
        print(f"{kind}_upload_fastest_mbps {max(rates) / 1e6:.1f}")
text = open(f"{work}/ping-{kind}-beside").read()
times = sorted(float(t) for t in re.findall(r"time=([0-9.]+) ms", text))
if times:
    print(f"{kind}_beside_p50 {times[math.ceil(0.5 * len(times)) - 1]:.2f}")
    print(f"{kind}_beside_p90 {times[math.ceil(0.9 * len(times)) - 1]:.2f}")
EOF
}

# single KIND TARGET: the probe alone: idle round trip, one upload.
single() {
  local kind=$1 target=$2
  iperf_up 0 0
  ping_stats "${kind}_single_rtt" "$lab-c0" "$target" 100 0.02
  timeout 40 ip netns exec "$lab-c0" iperf3 --client "$target" --port 5200 --time 8 --omit 1 --json \
    >"$work/iperf-$kind-single.json" 2>/dev/null || true
  record "${kind}_single_mbps" "$($py -c "import json,sys; print(round(json.load(open(sys.argv[1]))['end']['sum_received']['bits_per_second'] / 1e6))" \
    "$work/iperf-$kind-single.json" 2>/dev/null || echo 0)"
  stop_pids "${iperf_pids[@]}"
}

# memory_per_tunnel KIND TUNNELS: threads and RSS, PSS and own memory per tunnel against the base figures.
memory_per_tunnel() {
  local key=$1 n=$2 rss pss anon
  sleep 3  # let the last sessions settle
  rss=$(rss_kib "$srv_pid"); pss=$(pss_kib "$srv_pid"); anon=$(anon_kib "$srv_pid")
  record "${key}_threads" "$(threads_of "$srv_pid")"
  record "${key}_rss_mib" "$($py -c "print(f'{$rss / 1024:.0f}')")"
  record "${key}_rss_per_tunnel_kib" "$($py -c "print(f'{($rss - $base_rss) / $n:.1f}')")"
  record "${key}_pss_per_tunnel_kib" "$($py -c "print(f'{($pss - $base_pss) / $n:.1f}')")"
  record "${key}_anon_per_tunnel_kib" "$($py -c "print(f'{($anon - $base_anon) / $n:.1f}')")"
}


# Case 1: idle tunnels from the generator at each level.
case_idle() {
  echo "== 1. idle tunnels (vexlo-loadgen, users at $LOW_ITERATIONS iterations): ${idle_levels[*]}"
  rm -f "$work"/gen-idle*.out
  probe_up idle $((max_idle + 64))
  sleep 2
  base_rss=$(rss_kib "$srv_pid"); base_pss=$(pss_kib "$srv_pid"); base_anon=$(anon_kib "$srv_pid"); base_threads=$(threads_of "$srv_pid")
  record idle_base_threads "$base_threads"
  record idle_base_rss_mib "$($py -c "print(f'{$base_rss / 1024:.1f}')")"
  ping_stats idle_0_ping "$lab-c0" "$SERVER_TUN_IP" 300 0.02
  pid_max=$(cat /proc/sys/kernel/pid_max)
  per_tunnel=4  # threads per tunnel assumed before the first level measures it
  have=0 gens=()
  for level in "${idle_levels[@]}"; do
    add=$((level - have))
    need=$((base_threads + level * per_tunnel))
    others=$(($(tasks_on_machine) - $(threads_of "$srv_pid")))
    if [ $((need + others + 4096)) -gt "$pid_max" ]; then
      echo "   $level tunnels not run: about $need server threads ($per_tunnel per tunnel), with $others other tasks," \
        "would not fit in kernel.pid_max $pid_max"
      record "idle_${level}_skipped" "$need"
      continue
    fi
    echo "   $level tunnels (adding $add)"
    a=$(now)
    loadgen "idle$level" "$add" gen $((have + 1)) "$(ip_add 198.19.0.1 "$have")" 64
    gens+=("$gen_pid")
    if ! wait_settled "$work/gen-idle$level.out" $((60 + add / 20)) "$gen_pid" "$srv_pid" "${cli_pids[0]}"; then
      echo "   not all settled: $(last_progress "$work/gen-idle$level.out")"
    fi
    [ "$broken" = 1 ] && break
    b=$(now)
    record "idle_${level}_connect_s" "$($py -c "print(f'{$b - $a:.1f}')")"
    line=$(last_progress "$work/gen-idle$level.out")
    record "idle_${level}_gen_threads" "$(threads_of "$gen_pid")"
    record "idle_${level}_gen_rss_mib" "$($py -c "print(f'{$(rss_kib "$gen_pid") / 1024:.0f}')")"
    # The tunnels of every generator so far.
    connected=0
    for f in "$work"/gen-idle*.out; do
      c=$(field connected "$(last_progress "$f")")
      connected=$((connected + ${c:-0}))
    done
    record "idle_${level}_connected" "$connected"
    memory_per_tunnel "idle_$level" "$connected"
    per_tunnel=$($py -c "import math; print(max(1, math.ceil(($(threads_of "$srv_pid") - $base_threads) / max(1, $connected))))")
    ping_stats "idle_${level}_ping" "$lab-c0" "$SERVER_TUN_IP" 300 0.02
    have=$level
    echo "   $connected connected in all; the last generator: $line"
  done
  still_running "${gens[@]}" "${cli_pids[0]}" "$srv_pid"
  stop_pids "${gens[@]}"
  stop_pids "${cli_pids[0]}" "$srv_pid"
  sleep 1

}

# Case 2: the connect storm.
case_storm() {
  record load_storm "$(cut -d' ' -f1 /proc/loadavg)"
  hash_ms=$(hash_time)
  record hash_ms "$hash_ms"
  echo "== 2. connect storm: $storm_size generator tunnels at once, default hash strength ($hash_ms ms a hash)"
  server_up storm --max-sessions $((storm_size + 64))
  c0=$(cpu_ticks "$srv_pid"); a=$(now)
  loadgen storm "$storm_size" storm 1 198.19.64.1 0
  wait_settled "$work/gen-storm.out" 240 "$gen_pid" "$srv_pid" || echo "   not all settled: $(last_progress "$work/gen-storm.out")"
  b=$(now); c1=$(cpu_ticks "$srv_pid")
  record storm_server_cores "$($py -c "print(f'{($c1 - $c0) / $hz / ($b - $a):.2f}')")"
  settled=$(grep -m1 '^loadgen: settled' "$work/gen-storm.out" || true)
  record storm_settled_s "$(sed -n 's/.*settled after \([0-9.]*\) s.*/\1/p' <<<"$settled")"
  still_running "$gen_pid" "$srv_pid"
  stop_pids "$gen_pid"
  summary=$(grep '^loadgen: summary' "$work/gen-storm.out" || true)
  for k in ever_connected refused gave_up busy_tunnels busy dropped connect_ms_p50 connect_ms_p90 connect_ms_max; do
    record "storm_$k" "$(field "$k" "$summary")"
  done
  echo "   $settled"
  echo "   $summary"
  stop_pids "$srv_pid"
  sleep 1

}

# Cases 3 and 4 with vexlo: real clients started together, uploading; the probe alone.
case_clients() {
  echo "== 3. $uploaders real vexlo clients, connected idle, then uploading together"
  probe_up upload $((uploaders + 64))
  echo "== 4. one client, vexlo"
  single vexlo "$SERVER_TUN_IP"
  sleep 1
  base_rss=$(rss_kib "$srv_pid"); base_pss=$(pss_kib "$srv_pid"); base_anon=$(anon_kib "$srv_pid")
  a=$(now)
  for ((i = 1; i <= uploaders; i++)); do client_up "$i" "real$((i + 1))"; done
  wait_clients "$work/client-" "VPN is now connected" 1 "$uploaders" 120 .out
  b=$(now)
  record vexlo_real_connect_s "$($py -c "print(f'{$b - $a:.1f}')")"
  memory_per_tunnel vexlo_real "$uploaders"
  upload vexlo "$uploaders" "$SERVER_TUN_IP"
  all_clients=()
  for ((i = 0; i <= uploaders; i++)); do all_clients+=("${cli_pids[$i]}"); done
  still_running "${all_clients[@]}" "$srv_pid"
  stop_pids "${all_clients[@]}"
  stop_pids "$srv_pid"
  sleep 1

}

# Cases 3 and 4 with OpenVPN.
case_openvpn() {
  echo "== 3 and 4 with OpenVPN $(openvpn --version | head -n1 | cut -d' ' -f2) (TCP)"
  lab_openvpn_conf server tcp "$work/pki" "$MTU" duplicate-cn "max-clients $((uploaders + 8))" "verb 1" \
    >"$work/openvpn-server.conf"
  lab_openvpn_conf client tcp "$work/pki" "$MTU" "verb 3" >"$work/openvpn-client.conf"
  start "$lab-srv" "$work/openvpn-server.out" taskset -c "$SERVER_CORES" openvpn --config "$work/openvpn-server.conf" \
    --log "$work/openvpn-server.log"
  srv_pid=$started
  lab_wait_for "$work/openvpn-server.log" "Initialization Sequence Completed" 20
  ovpn_pids=()
  start "$lab-c0" /dev/null taskset -c "$PROBE_CORES" openvpn --config "$work/openvpn-client.conf" --log "$work/ovpn-0.log"
  ovpn_pids+=("$started")
  lab_wait_for "$work/ovpn-0.log" "Initialization Sequence Completed" 30
  single openvpn "$OVPN_SERVER_TUN_IP"
  sleep 1
  base_rss=$(rss_kib "$srv_pid"); base_pss=$(pss_kib "$srv_pid"); base_anon=$(anon_kib "$srv_pid")
  a=$(now)
  for ((i = 1; i <= uploaders; i++)); do
    start "$lab-c$i" /dev/null taskset -c "$LOAD_CORES" openvpn --config "$work/openvpn-client.conf" --log "$work/ovpn-$i.log"
    ovpn_pids+=("$started")
  done
  if wait_clients "$work/ovpn-" "Initialization Sequence Completed" 1 "$uploaders" 180 .log; then
    b=$(now)
    record openvpn_real_connect_s "$($py -c "print(f'{$b - $a:.1f}')")"
    memory_per_tunnel openvpn_real "$uploaders"
    upload openvpn "$uploaders" "$OVPN_SERVER_TUN_IP"
  fi
  still_running "${ovpn_pids[@]}" "$srv_pid"
  stop_pids "${ovpn_pids[@]}"
  stop_pids "$srv_pid"
}

for the_case in "${cases[@]}"; do
  broken=0
  "case_$the_case"
  if [ "$broken" = 1 ]; then
    echo "   the $the_case case once more"
    record "${the_case}_again" 1
    stop_pids "${pids[@]}"
    broken=0
    "case_$the_case"
    [ "$broken" = 1 ] && record "${the_case}_broken" 1
  fi
done

load=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== load average $load, $ncores cores: the server on $SERVER_CORES, the probe on $PROBE_CORES, the load on $LOAD_CORES"
$py - "$results" "$quick" "$storm_size" "$uploaders" "$LOW_ITERATIONS" "${idle_levels[*]}" "$upload_seconds" <<'EOF'
import sys
upload_seconds = sys.argv[7]
vals = {}
for line in open(sys.argv[1]):
    k, _, v = line.strip().partition(" ")
    vals[k] = v
quick, storm, uploaders, low, levels = sys.argv[2] == "1", sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6].split()
def g(k, unit="", none="-"):
    v = vals.get(k, "")
    return f"{v}{unit}" if v not in ("", None) else none
def num(k):
    try:
        return float(vals[k])
    except (KeyError, ValueError):
        return None
rows = []
for lv in levels:
    n = f"{int(lv):,}"
    if f"idle_{lv}_skipped" in vals:
        cell = f"not run: about {int(vals[f'idle_{lv}_skipped']):,} threads would not fit in kernel.pid_max"
        rows.append((f"{n} idle tunnels (generator, users at {int(low):,} iterations)", cell, "-"))
        continue
    rows.append((f"{n} idle tunnels (generator, users at {int(low):,} iterations): connected, time",
                 f"{g(f'idle_{lv}_connected')} in {g(f'idle_{lv}_connect_s')} s", "-"))
    rows.append((f"{n} idle tunnels: server threads, RSS (the generator's)",
                 f"{g(f'idle_{lv}_threads')}, {g(f'idle_{lv}_rss_mib')} MiB ({g(f'idle_{lv}_gen_threads')}, {g(f'idle_{lv}_gen_rss_mib')} MiB)", "-"))
    rows.append((f"{n} idle tunnels: server memory per tunnel, RSS / PSS / its own",
                 f"{g(f'idle_{lv}_rss_per_tunnel_kib')} / {g(f'idle_{lv}_pss_per_tunnel_kib')} / {g(f'idle_{lv}_anon_per_tunnel_kib')} KiB", "-"))
    rows.append((f"{n} idle tunnels: a real client's ping p50 / p90 / p99",
                 f"{g(f'idle_{lv}_ping_p50')} / {g(f'idle_{lv}_ping_p90')} / {g(f'idle_{lv}_ping_p99')} ms", "-"))
rows.insert(0, ("no other tunnel: server threads, RSS; the probe's ping p50 / p90 / p99",
                f"{g('idle_base_threads')}, {g('idle_base_rss_mib')} MiB; {g('idle_0_ping_p50')} / {g('idle_0_ping_p90')} / {g('idle_0_ping_p99')} ms", "-"))
hash_ms = num("hash_ms")
settled = num("storm_connect_ms_max") / 1000 if num("storm_connect_ms_max") is not None and num("storm_connect_ms_max") >= 0 else None
floor = int(storm) * hash_ms / 1000 / 8 if hash_ms else None
beyond = f"; beyond the hashing ({int(storm):,} x {hash_ms:.0f} ms / 8 = {floor:.1f} s): {settled - floor:.1f} s" if floor and settled else ""
rows.append((f"connect storm, {int(storm):,} generator tunnels at once, default hash strength: all connected in",
             (f"{settled:.1f} s" if settled is not None and vals.get("storm_settled_s") else "not all connected")
             + f" (per tunnel p50 {g('storm_connect_ms_p50')} / p90 {g('storm_connect_ms_p90')} ms){beyond}", "-"))
rows.append(("storm: connected / gave up (refused with a code, or out of attempts)",
             f"{g('storm_ever_connected')} / {int(num('storm_refused') or 0) + int(num('storm_gave_up') or 0)}", "-"))
rows.append(("storm: tunnels told busy and retried (close messages); attempts dropped before a message",
             f"{g('storm_busy_tunnels')} ({g('storm_busy')}); {g('storm_dropped')}", "-"))
rows.append(("storm: server CPU (cores, of 8)", g("storm_server_cores"), "-"))
def real(k):
    if f"{k}_real_threads" not in vals:
        return "-"
    return (f"{g(k + '_real_connect_s')} s; {g(k + '_real_threads')} threads, {g(k + '_real_rss_mib')} MiB, "
            f"{g(k + '_real_rss_per_tunnel_kib')} / {g(k + '_real_pss_per_tunnel_kib')} / {g(k + '_real_anon_per_tunnel_kib')} KiB per tunnel")
rows.append((f"{uploaders} real clients started together (users at {int(low):,} iterations; OpenVPN: certificate only): "
             "all connected in; then server threads, RSS, RSS / PSS / its own per tunnel", real("vexlo"), real("openvpn")))
def up(k):
    if f"{k}_upload_gbps" not in vals:
        if f"{k}_upload_window_s" in vals:
            return "no window: the streams ran less than 3 s side by side"
        return "-"
    return (f"{g(k + '_upload_gbps')} Gbit/s, Jain {g(k + '_upload_jain')}, fastest / slowest {g(k + '_upload_spread')}x "
            f"({g(k + '_upload_fastest_mbps')} / {g(k + '_upload_slowest_mbps')} Mbit/s), server {g(k + '_upload_server_cores')} cores; "
            f"over {g(k + '_upload_window_s')} s; {g(k + '_upload_late')} streams began over 2 s after the first, "
            f"the last {g(k + '_upload_start_spread_s')} s after it"
            + (f", {vals[k + '_upload_failed']} streams failed" if vals.get(k + '_upload_failed', '0') != '0' else ""))
rows.append((f"{uploaders} real clients uploading together (one iperf3 stream each, {upload_seconds} s)", up("vexlo"), up("openvpn")))
rows.append(("an idle client's ping beside them, p50 / p90",
             f"{g('vexlo_beside_p50')} / {g('vexlo_beside_p90')} ms", f"{g('openvpn_beside_p50')} / {g('openvpn_beside_p90')} ms"))
rows.append(("one client: upload (one iperf3 stream), idle round trip p50",
             f"{g('vexlo_single_mbps')} Mbit/s, {g('vexlo_single_rtt_p50')} ms", f"{g('openvpn_single_mbps')} Mbit/s, {g('openvpn_single_rtt_p50')} ms"))
print("| | vexlo-server | OpenVPN TCP |")
print("| --- | --- | --- |")
for r in rows:
    print("| " + " | ".join(r) + " |")
print()
print(f"load average (1 min) at the start of the cases: idle {g('load_idle')}, storm {g('load_storm')}, "
      f"real clients {g('load_upload')}; one PBKDF2 check at 600,000 iterations: {g('hash_ms')} ms of CPU")
again = [c for c in ("idle", "storm", "clients", "openvpn") if c + "_again" in vals]
broken = [c for c in again if c + "_broken" in vals]
if again:
    print("run once more, a process of theirs having ended before the case did: " + ", ".join(again)
          + ("; ended early again (their figures are not to be trusted): " + ", ".join(broken) if broken else ""))
print()
print("every figure:", " ".join(f"{k}={v}" for k, v in vals.items()))
EOF
