# RADIUS cases of the end-to-end suite (sourced by run.sh): a real FreeRADIUS in a namespace of
# its own ($lab-rad, 198.18.6.2, reached from the server's namespace over 198.18.6.0/30), with a
# configuration folder of the case's own: the files module with a users file, PAP, a detail
# file of the Access-Requests and one of the accounting records. 198.18.7.1 is routed to that
# namespace but is no address there: what is sent to it is dropped without an answer, like a
# RADIUS server that is down.

RADIUS_IP=198.18.6.2
RADIUS_GW=198.18.6.1
RADIUS_DEAD_IP=198.18.7.1
radius_secret=$(openssl rand -hex 16)
printf '%s\n' "$radius_secret" >"$work/radius-secret"
chmod 600 "$work/radius-secret"

# radius_up USERS_ENTRY_TAIL: the namespace, the configuration and FreeRADIUS started, alice's
# entry in its users file followed by USERS_ENTRY_TAIL (reply attributes, may be empty).
radius_up() {
  local reply=$1
  command -v freeradius >/dev/null || { fail "no freeradius (scripts/setup.sh installs it)"; return 1; }
  raddb=$work/$name-raddb
  mkdir -p "$raddb"
  ip netns add "$lab-rad" &&
    ip link add "$lab-r" netns "$lab-srv" type veth peer name "$lab-q" netns "$lab-rad" &&
    ip -n "$lab-srv" addr add "$RADIUS_GW/30" dev "$lab-r" &&
    ip -n "$lab-rad" addr add "$RADIUS_IP/30" dev "$lab-q" &&
    ip -n "$lab-srv" link set "$lab-r" up && ip -n "$lab-rad" link set "$lab-q" up &&
    ip -n "$lab-rad" link set lo up &&
    ip -n "$lab-srv" route add "$RADIUS_DEAD_IP/32" via "$RADIUS_IP" ||
    { fail "cannot make the RADIUS namespace"; return 1; }
  cat >"$raddb/radiusd.conf" <<EOF
prefix = /usr
exec_prefix = /usr
sysconfdir = /etc
localstatedir = /var
sbindir = /usr/sbin
libdir = /usr/lib/freeradius
raddbdir = $raddb
confdir = \${raddbdir}
logdir = \${raddbdir}
run_dir = \${raddbdir}
radacctdir = \${raddbdir}
pidfile = \${run_dir}/radiusd.pid
name = freeradius
hostname_lookups = no
max_request_time = 30
cleanup_delay = 5
max_requests = 1024
log {
  destination = files
  file = \${logdir}/radius.log
  auth = yes
}
security {
  allow_core_dumps = no
  max_attributes = 200
  reject_delay = 0
  status_server = no
}
thread pool {
  start_servers = 2
  max_servers = 4
  min_spare_servers = 1
  max_spare_servers = 3
  max_requests_per_server = 0
}
client lab {
  ipaddr = $RADIUS_GW
  secret = $radius_secret
  require_message_authenticator = yes
}
modules {
  files {
    filename = \${confdir}/users
  }
  pap {
  }
  detail {
    filename = \${radacctdir}/accounting
    permissions = 0600
    header = "%t"
  }
  detail requests {
    filename = \${radacctdir}/requests
    permissions = 0600
    header = "%t"
  }
}
server default {
  listen {
    type = auth
    ipaddr = $RADIUS_IP
    port = 1812
  }
  listen {
    type = acct
    ipaddr = $RADIUS_IP
    port = 1813
  }
  authorize {
    requests
    files
    pap
  }
  authenticate {
    Auth-Type PAP {
      pap
    }
  }
  preacct {
  }
  accounting {
    detail
  }
  post-auth {
  }
}
EOF
  {
    printf 'alice Cleartext-Password := "%s"\n' "$password"
    [ -n "$reply" ] && printf '      %s\n' "$reply"
  } >"$raddb/users"
  chmod 600 "$raddb/radiusd.conf" "$raddb/users"
  ip netns exec "$lab-rad" freeradius -X -d "$raddb" >"$raddb/debug.log" 2>&1 </dev/null &
  radius_pid=$!
  pids+=("$radius_pid")
  lab_wait_for "$raddb/debug.log" "Ready to process requests" 15 ||
    { fail "FreeRADIUS did not start: $(tail -n 5 "$raddb/debug.log" | tr '\n' '|')"; return 1; }
}

# radius_down: FreeRADIUS stopped by its PID and its namespace removed (run_case also removes
# the namespace when a case stops early).
radius_down() {
  [ -n "${radius_pid:-}" ] && lab_stop "$radius_pid" 5
  radius_pid=
  ip netns del "$lab-rad" 2>/dev/null || true
}

# start_radius_server TAG [flags...]: the lab server with logins through RADIUS.
start_radius_server() {
  local tag=$1
  shift
  start_server "$tag" --no-users --auth radius --radius-secret-file "$work/radius-secret" --radius-timeout 1 \
    --radius-retries 1 "$@"
}

# detail_value FILE KIND ATTRIBUTE: ATTRIBUTE's value in the last record of FILE whose
# Acct-Status-Type is KIND (any record when KIND is empty), quotes removed.
detail_value() {
  awk -v kind="$2" -v attr="$3" '
    /^[^ \t]/ { if (match_kind) found = value; value = ""; match_kind = (kind == ""); next }
    { line = $0; sub(/^[ \t]+/, "", line); split(line, kv, " = ")
      if (kv[1] == "Acct-Status-Type" && kv[2] == kind) match_kind = 1
      if (kv[1] == attr) { value = kv[2]; gsub(/"/, "", value) } }
    END { if (match_kind) found = value; print found }' "$1" 2>/dev/null
}

# wait_detail FILE KIND SECONDS: waits for a record of KIND in FILE.
wait_detail() { lab_wait_for "$1" "Acct-Status-Type = $2" "$3"; }

case_radius_login_accepted_and_refused() {
  new_lab
  radius_up "" || return
  start_radius_server main --radius-server "$RADIUS_IP" || fail "server did not start" || return
  start_client "$work/good.json"
  connected || return
  ip netns exec "$lab-cli" ping -c 2 -i 0.2 -W 2 "$LAB_SERVER_TUN_IP" >/dev/null || fail "no traffic through the tunnel" || return
  local requests=$raddb/requests
  [ "$(detail_value "$requests" "" User-Name)" = alice ] || fail "no Access-Request for alice" || return
  [ "$(detail_value "$requests" "" NAS-Identifier)" = vexlo-server ] || fail "no NAS-Identifier" || return
  [ "$(detail_value "$requests" "" Calling-Station-Id)" = "$LAB_CLIENT_IP" ] ||
    fail "Calling-Station-Id \"$(detail_value "$requests" "" Calling-Station-Id)\", expected $LAB_CLIENT_IP" || return
  # FreeRADIUS drops a request without a valid Message-Authenticator from this client.
  [ -n "$(detail_value "$requests" "" Message-Authenticator)" ] || fail "no Message-Authenticator" || return
  lab_stop "$client_pid" 15

  start_client "$work/wrong.json"
  wait_exit "$client_pid" 20
  [ "$status" = 3 ] || fail "wrong password: exit status $status, expected 3" || return
  grep -qxF "VPN authentication failed" "$out" || fail "no \"VPN authentication failed\"" || return
  grep -q "Login incorrect" "$raddb/debug.log" || fail "FreeRADIUS logged no rejected login" || return
  local log=$work/$name-main-server.log
  grep -qF "authentication failed for user alice" "$log" || fail "the server logged no refusal" || return
  grep -qF -- "$radius_secret" "$log" "$work/$name-main-server.err" && { fail "the secret is in the server's log"; return; }
  grep -qF -- "$password" "$log" && { fail "the password is in the server's log"; return; }
  lab_stop "$server_pid" 15
  radius_down
}

case_radius_server_down_and_failover() {
  new_lab
  radius_up "" || return
  local log=$work/$name-alone-server.log t0 t1
  start_radius_server alone --radius-server "$RADIUS_DEAD_IP" || fail "server did not start" || return
  t0=$(date +%s)
  start_client "$work/good.json" --no-reconnect
  lab_wait_for "$log" "no RADIUS server answered" 15 || fail "no time-out logged" || return
  t1=$(date +%s)
  # Two attempts of a second each.
  [ $((t1 - t0)) -ge 2 ] || fail "the time-out came after $((t1 - t0)) s, expected 2 s or more" || return
  lab_stop "$client_pid" 15
  lab_stop "$server_pid" 15

  log=$work/$name-pair-server.log
  start_radius_server pair --radius-server "$RADIUS_DEAD_IP" --radius-server "$RADIUS_IP:1812" ||
    fail "server did not start" || return
  start_client "$work/good.json"
  connected 30 || return
  grep -qF "Login OK: [alice]" "$raddb/debug.log" || fail "the second server saw no login" || return
  grep -qF "no RADIUS server answered" "$log" && { fail "the fail-over was logged as a time-out"; return; }
  lab_stop "$client_pid" 15
  lab_stop "$server_pid" 15
  radius_down
}

case_radius_framed_address_and_session_timeout() {
  new_lab
  radius_up "Framed-IP-Address = 198.18.1.77, Session-Timeout = 3" || return
  local log=$work/$name-main-server.log tun
  start_radius_server main --radius-server "$RADIUS_IP" || fail "server did not start" || return
  start_client "$work/good.json"
  connected || return
  tun=$(lab_tun_name "$lab-cli")
  ip -n "$lab-cli" -4 -o addr show dev "$tun" | grep -qF "inet 198.18.1.77/" ||
    fail "the client's address is not 198.18.1.77: $(ip -n "$lab-cli" -4 -o addr show dev "$tun")" || return
  grep -qF "address 198.18.1.77" "$log" || fail "the server did not log the address" || return
  lab_wait_for "$log" "after 3 seconds" 10 || fail "the tunnel was not closed after the Session-Timeout" || return
  lab_stop "$client_pid" 15
  lab_stop "$server_pid" 15
  radius_down

  # An address outside the pool is refused.
  radius_up "Framed-IP-Address = 198.18.9.9" || return
  log=$work/$name-outside-server.log
  start_radius_server outside --radius-server "$RADIUS_IP" || fail "server did not start" || return
  start_client "$work/good.json" --no-reconnect
  lab_wait_for "$log" "its RADIUS address 198.18.9.9 is not a free address of the pool" 15 ||
    fail "an address outside the pool was not refused" || return
  tun_gone || fail "a tunnel came up with an address outside the pool" || return
  lab_stop "$client_pid" 15
  lab_stop "$server_pid" 15
  radius_down
}

case_radius_accounting_start_interim_stop() {
  new_lab
  radius_up "" || return
  local log=$work/$name-main-server.log acct counters field want got kind
  start_radius_server main --radius-server "$RADIUS_IP" --radius-accounting --radius-interim 2 ||
    fail "server did not start" || return
  start_client "$work/good.json"
  connected || return
  acct=$raddb/accounting
  wait_detail "$acct" Start 10 || fail "no Start record" || return
  [ "$(detail_value "$acct" Start Framed-IP-Address)" = "$LAB_CLIENT_TUN_IP" ] ||
    fail "Start Framed-IP-Address \"$(detail_value "$acct" Start Framed-IP-Address)\"" || return
  ip netns exec "$lab-cli" ping -c 5 -i 0.2 -W 2 "$LAB_SERVER_TUN_IP" >/dev/null || fail "no traffic through the tunnel" || return
  wait_detail "$acct" Interim-Update 10 || fail "no Interim-Update record" || return
  # The pings have been counted by the time the second interim record comes.
  local interims
  interims=$(count "$acct" "Acct-Status-Type = Interim-Update")
  for ((i = 0; i < 50; i++)); do
    [ "$(count "$acct" "Acct-Status-Type = Interim-Update")" -gt "$interims" ] && break
    sleep 0.1
  done
  got=$(detail_value "$acct" Interim-Update Acct-Input-Packets)
  [ "${got:-0}" -ge 5 ] || fail "Interim-Update Acct-Input-Packets \"$got\", expected 5 or more" || return
  kill -TERM "$client_pid"
  wait_exit "$client_pid" 15
  wait_detail "$acct" Stop 10 || fail "no Stop record" || return
  [ "$(detail_value "$acct" Stop Acct-Terminate-Cause)" = User-Request ] ||
    fail "Stop cause \"$(detail_value "$acct" Stop Acct-Terminate-Cause)\", expected User-Request" || return
  # One tunnel only: its Stop record counts what the server's own counters do.
  lab_stop "$server_pid" 15
  counters=$(grep -F "msg=counters" "$log" | tail -n1)
  for field in packets_in:Acct-Input-Packets bytes_in:Acct-Input-Octets packets_out:Acct-Output-Packets \
    bytes_out:Acct-Output-Octets; do
    want=$(sed -n "s/.* ${field%%:*}=\([0-9]*\).*/\1/p" <<<"$counters")
    got=$(detail_value "$acct" Stop "${field#*:}")
    [ -n "$want" ] && [ "$got" = "$want" ] || fail "Stop ${field#*:} \"$got\", the server counted \"$want\"" || return
  done
  for kind in Start Interim-Update Stop; do
    [ "$(detail_value "$acct" "$kind" User-Name)" = alice ] || fail "$kind record without User-Name alice" || return
    [ "$(detail_value "$acct" "$kind" Acct-Session-Id)" = "$(detail_value "$acct" Start Acct-Session-Id)" ] ||
      fail "$kind record of another session" || return
  done
  radius_down
}
