# shellcheck shell=bash disable=SC2154  # the suite's variables are set in run.sh
# Fleet cases of the end-to-end suite, sourced by run.sh (which provides start_server, lab_profile,
# server_counters, fail, count, the arrays pids and labs, and $work): many real vexlo clients, each in a
# network namespace of its own on a bridge in the server's namespace, started together.
#
# The server runs with its default limits except two login workers and a login queue of 64,
# so that the logins of a fleet overflow the queue. Every user has the default hash strength, so each login
# costs a real password check. What must hold: no client gives up (no "Fatal error", no exit),
# and every one is connected within the bound.

fleet_size=${VEXLO_E2E_FLEET:-100}
fleet_bound=60  # seconds for the whole fleet to connect, at the start and after a restart
fleet_pids=()
fleet_ready=

# fleet_users: the users file and one profile per client (fleetN, all with one password),
# made once for both cases. The hashes are made four at a time into files of their own, then
# joined, since adduser rewrites its file whole.
fleet_users() {
  [ -n "$fleet_ready" ] && return 0
  local dir=$work/fleet shard i jobs=() job
  mkdir -p "$dir" || return 1
  fleet_password=$(openssl rand -hex 12)
  for ((shard = 0; shard < 4; shard++)); do
    (for ((i = shard + 1; i <= fleet_size; i += 4)); do
      printf '%s\n' "$fleet_password" |
        timeout 60 "$server_bin" adduser "$dir/users.$shard" "fleet$i" >/dev/null 2>&1 || exit 1
    done) &
    jobs+=($!)
  done
  for job in "${jobs[@]}"; do wait "$job" || { fail "cannot add the fleet's users"; return 1; }; done
  cat "$dir"/users.? >"$dir/users" && chmod 600 "$dir/users" || return 1
  lab_profile "$work/pki" "$dir/1.json" fleet1 "$fleet_password" "$p12_password" || return 1
  for ((i = 2; i <= fleet_size; i++)); do
    (umask 077 && sed "s/\"username\":\"fleet1\"/\"username\":\"fleet$i\"/" "$dir/1.json" >"$dir/$i.json") || return 1
  done
  fleet_ready=yes
}

# fleet_up: a lab of the fleet's own shape (instead of new_lab's pair): the server's namespace
# with a bridge at the server's address, and a namespace per client on it (all registered in
# labs, so that the suite's exit removes them too).
fleet_up() {
  local i cli
  fleet_users || return 1
  case_no=$((case_no + 1))
  lab=vxe$$n$case_no
  labs+=("$lab")
  ip netns add "$lab-srv" || return 1
  ip -n "$lab-srv" -batch - <<EOF || return 1
link set lo up
link add br0 type bridge
addr add $LAB_SERVER_IP/24 dev br0
link set br0 up
EOF
  for ((i = 1; i <= fleet_size; i++)); do
    cli=$lab-k$i-cli
    labs+=("$lab-k$i")
    ip netns add "$cli" &&
      ip link add "v$i" netns "$lab-srv" type veth peer name eth0 netns "$cli" || return 1
    ip -n "$lab-srv" -batch - <<EOF || return 1
link set v$i master br0
link set v$i up
EOF
    ip -n "$cli" -batch - <<EOF || return 1
link set lo up
addr add 198.18.0.$((i + 9))/24 dev eth0
link set eth0 up
route add default via $LAB_SERVER_IP dev eth0
EOF
  done
}

# fleet_down: stops every client (all signalled first, then each reaped within its bound),
# forgets their ids (the suite's exit must not signal whatever process has one of them by
# then) and removes the client namespaces.
fleet_down() {
  local pid i keep=()
  for pid in "${fleet_pids[@]}"; do lab_owns "$pid" && kill -TERM "$pid" 2>/dev/null; done
  for pid in "${fleet_pids[@]}"; do lab_stop "$pid" 10; done
  for pid in "${pids[@]}"; do
    [[ " ${fleet_pids[*]} " == *" $pid "* ]] || keep+=("$pid")
  done
  pids=("${keep[@]}")
  fleet_pids=()
  for ((i = 1; i <= fleet_size; i++)); do ip netns del "$lab-k$i-cli" 2>/dev/null; done
}

# fleet_start: one vexlo per client namespace, all at once.
fleet_start() {
  local i
  for ((i = 1; i <= fleet_size; i++)); do
    ip netns exec "$lab-k$i-cli" "$client_bin" connect "$work/fleet/$i.json" --name "fleet$i" \
      --log-file "$work/$name-k$i.log" >"$work/$name-k$i.out" 2>"$work/$name-k$i.err" </dev/null &
    fleet_pids+=($!)
    pids+=($!)
  done
}

# fleet_connected TIMES: how many clients have said "VPN is now connected" at least TIMES times.
fleet_connected() {
  local i n=0
  for ((i = 1; i <= fleet_size; i++)); do
    [ "$(count "$work/$name-k$i.out" "VPN is now connected")" -ge "$1" ] && n=$((n + 1))
  done
  echo "$n"
}

# fleet_wait TIMES: waits up to fleet_bound seconds until every client is connected TIMES
# times; fleet_took is the time it took (in tenths of a second), fleet_got how many made it.
fleet_wait() {
  local i
  for ((i = 0; i < fleet_bound * 2; i++)); do
    fleet_got=$(fleet_connected "$1")
    fleet_took=$((i * 5))
    [ "$fleet_got" -eq "$fleet_size" ] && return 0
    sleep 0.5
  done
  return 1
}

# fleet_none_gave_up: every client still runs, and none printed a fatal error.
fleet_none_gave_up() {
  local i
  for ((i = 1; i <= fleet_size; i++)); do
    grep -q "^Fatal error" "$work/$name-k$i.out" &&
      { fail "client $i gave up: $(grep "^Fatal error" "$work/$name-k$i.out" | head -n1)"; return 1; }
    kill -0 "${fleet_pids[i - 1]}" 2>/dev/null ||
      { fail "client $i exited: $(tail -n 3 "$work/$name-k$i.out" | tr '\n' '|')"; return 1; }
  done
}

# fleet_server TAG: the server with the fleet's users, two login workers and a small queue.
fleet_server() {
  start_server "$1" --users "$work/fleet/users" --workers 4 --login-workers 2 --login-queue 64 --log-level info
}

# server_threads: the running server's threads, as the kernel counts them.
server_threads() { awk '/^Threads:/ {print $2}' "/proc/$server_pid/status"; }

# fleet_storm: starts the fleet and expects every client connected within the bound, with no
# client giving up, after the login queue overflowed at least once. The tunnels cost the server
# no thread: its four loops, two login workers, the main thread and the management socket's
# are all it has, before and with the fleet.
fleet_storm() {
  local counters idle_threads fleet_threads
  fleet_server first || fail "server did not start" || return
  lab_wait_for "$work/$name-first-server.log" "management socket on" 10 || fail "server not ready" || return
  idle_threads=$(server_threads)
  fleet_start
  fleet_wait 1 || fail "$fleet_got of $fleet_size connected within $fleet_bound s" || return
  echo "    storm: $fleet_size of $fleet_size connected in $((fleet_took / 10)).$((fleet_took % 10)) s"
  fleet_threads=$(server_threads)
  echo "    storm: server threads $idle_threads before the fleet, $fleet_threads with $fleet_size tunnels"
  [ "$fleet_threads" = "$idle_threads" ] && [ "$idle_threads" -le 8 ] ||
    fail "threads: $idle_threads before the fleet, $fleet_threads with it (at most 8 expected)" || return
  fleet_none_gave_up || return
  server_counters "$work/$name-first-server.log" || return
  grep -qE "refused_login_busy=[1-9]" <<<"$counters" ||
    fail "the login queue never overflowed, so the case proves nothing: $counters" || return
  grep -qE " sessions=$fleet_size " <<<"$counters" || fail "not every tunnel is counted: $counters"
}

# fleet_case STEPS: runs STEPS in a fresh fleet lab, and takes the fleet down whatever came of it.
fleet_case() {
  fleet_up || { fail "cannot make the fleet's namespaces"; fleet_down; return 1; }
  "$1"
  local rc=$?
  fleet_down
  lab_stop "$server_pid" 15
  return $rc
}

case_storm_of_clients_all_connect() { fleet_case fleet_storm; }

# The server stopped in order (SIGTERM) under the fleet and started again 3 s later: every
# client comes back within the bound, none gives up.
fleet_restart() {
  fleet_storm || return
  lab_stop "$server_pid" 15
  sleep 3
  fleet_server second || fail "server did not restart" || return
  fleet_wait 2 || fail "$fleet_got of $fleet_size came back within $fleet_bound s" || return
  echo "    restart: $fleet_size of $fleet_size connected again" \
    "$((fleet_took / 10)).$((fleet_took % 10)) s after the server was back"
  fleet_none_gave_up
}

case_server_restart_under_a_fleet() { fleet_case fleet_restart; }
