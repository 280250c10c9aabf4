# Faults on the link between the lab's two namespaces (scripts/lib/tunnel-lab.sh), for the
# benchmark: a delay in each direction with Debian's vde2 (this kernel has no netem), and
# random loss of the tunnel's own (outer) packets with nftables. Source it after
# tunnel-lab.sh; every function returns non-zero on the first error.
#
#   delay: lab_netns_up PREFIX through, then link_delay_up. In PREFIX-lnk the server's veth
#          end PREFIX-ls is bridged with tap PREFIX-ta, the port of a vde_switch hub, and
#          wirefilter joins that hub to tap PREFIX-tb, bridged with the client's end PREFIX-lc;
#          wirefilter holds every frame for the delay, in both directions.
#   loss:  link_loss_up drops the share of the tunnel ports' packets as they arrive: in the
#          server's namespace those from the client, in the client's namespace those from the
#          server. Dropped on arrival, a packet is lost on the path as the sender's TCP sees
#          it; a drop on the way out would come back to the sender as a local send failure.

# link_parse SPEC: "delay 20ms loss 0.5%" (either part, in any order) into LINK_DELAY_MS and
# LINK_LOSS_PCT, each 0 when absent.
link_parse() {
  local words
  read -ra words <<<"$1"
  LINK_DELAY_MS=0
  LINK_LOSS_PCT=0
  set -- "${words[@]}"
  while [ $# -gt 0 ]; do
    case $1 in
      delay) [[ ${2:-} =~ ^([0-9]+)ms$ ]] || return 1; LINK_DELAY_MS=${BASH_REMATCH[1]} ;;
      loss) [[ ${2:-} =~ ^([0-9]+(\.[0-9]+)?)%$ ]] || return 1; LINK_LOSS_PCT=${BASH_REMATCH[1]} ;;
      *) return 1 ;;
    esac
    shift 2
  done
}

# link_wait_file FILE: waits up to 5 s for FILE to exist and not be empty.
link_wait_file() {
  local i
  for ((i = 0; i < 50; i++)); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  echo "link: $1 did not appear" >&2
  return 1
}

# link_wait_dev NETNS DEV: waits up to 5 s for DEV to exist in NETNS.
link_wait_dev() {
  local i
  for ((i = 0; i < 50; i++)); do
    ip -n "$1" link show "$2" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "link: $2 did not appear in $1" >&2
  return 1
}

# link_delay_down DIR: stops the two daemons link_delay_up started with DIR. They detach from
# the caller, so they are not its children: a PID from their PID files is signalled only while
# its command line still names DIR (the caller's own temporary folder), never a process that
# took the number over since. Each gets 5 s after SIGTERM, then SIGKILL.
link_delay_down() {
  local dir=$1 file pid i
  for file in "$dir/wire.pid" "$dir/hub.pid"; do
    pid=$(cat "$file" 2>/dev/null) || continue
    [[ $pid =~ ^[0-9]+$ ]] || continue
    link_daemon_of "$pid" "$dir" || continue
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
      link_daemon_of "$pid" "$dir" || break
      sleep 0.1
    done
    link_daemon_of "$pid" "$dir" && { kill -KILL "$pid" 2>/dev/null || true; }
  done
  return 0
}
# link_daemon_of PID DIR: PID is running with DIR in its command line.
link_daemon_of() {
  local cmdline
  cmdline=$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null) || return 1
  [[ $cmdline == *"$2/"* ]]
}

# link_delay_up PREFIX DIR MS: the delay of MS milliseconds each way in PREFIX-lnk (made by
# lab_netns_up PREFIX through); DIR (absolute) holds the hub's socket, logs and PID files.
# Sets LINK_PIDS to the PIDs of the two daemons; the caller stops them with link_delay_down DIR.
link_delay_up() {
  local p=$1 dir=$2 ms=$3 ns=$1-lnk pid
  LINK_PIDS=()
  mkdir -p "$dir" || return 1
  ip -n "$ns" link set lo up &&
    ip -n "$ns" link add "$p-bs" type bridge && ip -n "$ns" link add "$p-bc" type bridge &&
    ip -n "$ns" link set "$p-ls" master "$p-bs" && ip -n "$ns" link set "$p-lc" master "$p-bc" || return 1
  ip netns exec "$ns" vde_switch --daemon --hub --tap "$p-ta" --sock "$dir/hub" --pidfile "$dir/hub.pid" \
    </dev/null >"$dir/hub.log" 2>&1 || { cat "$dir/hub.log" >&2; return 1; }
  link_wait_file "$dir/hub.pid" || return 1
  LINK_PIDS+=("$(cat "$dir/hub.pid")")
  link_wait_dev "$ns" "$p-ta" || return 1
  ip netns exec "$ns" wirefilter --daemon --pidfile "$dir/wire.pid" -v "$dir/hub:tap://$p-tb" -d "$ms" \
    </dev/null >"$dir/wire.log" 2>&1 || { cat "$dir/wire.log" >&2; return 1; }
  link_wait_file "$dir/wire.pid" || return 1
  LINK_PIDS+=("$(cat "$dir/wire.pid")")
  link_wait_dev "$ns" "$p-tb" || return 1
  for pid in "${LINK_PIDS[@]}"; do
    [[ $pid =~ ^[0-9]+$ ]] || { echo "link: bad PID file" >&2; return 1; }
  done
  ip -n "$ns" link set "$p-ta" master "$p-bs" && ip -n "$ns" link set "$p-tb" master "$p-bc" &&
    ip -n "$ns" link set "$p-ta" up && ip -n "$ns" link set "$p-tb" up &&
    ip -n "$ns" link set "$p-bs" up && ip -n "$ns" link set "$p-bc" up &&
    ip -n "$ns" link set "$p-ls" up && ip -n "$ns" link set "$p-lc" up
}

# link_loss_up PREFIX PERCENT PORT...: drops PERCENT (0.001 steps) of the TCP and UDP packets
# of the given server ports on arrival, in each direction. The veths send one segment per
# packet from then on (gso_max_segs 1): a segmentation-offload packet carries up to 45
# segments, which would be lost together.
link_loss_up() {
  local p=$1 pct=$2 ports n side ns match dev
  shift 2
  ports=$(IFS=,; echo "$*")
  n=$(awk -v x="$pct" 'BEGIN { printf "%d", x * 1000 + 0.5 }')  # of every 100,000
  for side in srv cli; do
    ns=$p-$side
    if [ "$side" = srv ]; then match=dport dev=$p-s; else match=sport dev=$p-c; fi
    ip -n "$ns" link set "$dev" gso_max_segs 1 || return 1
    ip netns exec "$ns" nft -f - <<EOF || return 1
table inet lab_loss {
  chain arrive {
    type filter hook prerouting priority raw; policy accept;
    iifname "$dev" meta l4proto { tcp, udp } th $match { $ports } numgen random mod 100000 < $n counter drop
  }
}
EOF
  done
}

# link_loss_drops PREFIX: the packets the loss rules dropped so far, both directions.
link_loss_drops() {
  local total=0 ns n
  for ns in "$1-srv" "$1-cli"; do
    n=$(ip netns exec "$ns" nft list chain inet lab_loss arrive 2>/dev/null |
      awk '/counter/ { for (i = 1; i < NF; i++) if ($i == "packets") print $(i + 1) }')
    total=$((total + ${n:-0}))
  done
  echo "$total"
}
