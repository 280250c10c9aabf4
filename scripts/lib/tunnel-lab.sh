# Shared by scripts/demo.sh and tests/e2e/run.sh: a certificate authority and profiles made
# with the openssl CLI, and two network namespaces joined by a veth pair.
#
#   server namespace: 198.18.0.1/30 on the veth, vexlo-server's tun 198.18.1.1/24
#   client namespace: 198.18.0.2/30 on the veth, default route via 198.18.0.1
#
# Only addresses from 198.18.0.0/15 are used, and nothing outside the two namespaces changes.
# Source this file; every function fails (returns non-zero) on the first error.

LAB_SERVER_IP=198.18.0.1
LAB_CLIENT_IP=198.18.0.2
LAB_POOL=198.18.1.0/24
LAB_SERVER_TUN_IP=198.18.1.1
LAB_CLIENT_TUN_IP=198.18.1.2
LAB_SERVER_IP2=198.18.0.5  # the second uplink (lab_second_uplink)
LAB_CLIENT_IP2=198.18.0.6

# lab_pki DIR: ca.pem/ca.key, server.pem/server.key (IP 198.18.0.1), client.pem/client.key,
# and other-server.pem/other-server.key signed by an unrelated CA.
lab_pki() {
  local dir=$1 ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
  mkdir -p "$dir" && (
    set -e
    cd "$dir"
    umask 077
    openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=Vexlo Lab CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -x509 "${ec[@]}" -keyout other-ca.key -out other-ca.pem -days 2 -subj "/CN=Some Other CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    issue() {  # issue NAME CA SUBJECT EXTENSIONS
      openssl req "${ec[@]}" -keyout "$1.key" -out "$1.csr" -subj "$3" 2>/dev/null
      printf '%b' "$4" >"$1.ext"
      openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 -out "$1.pem" \
        -extfile "$1.ext" 2>/dev/null
    }
    issue server ca "/CN=$LAB_SERVER_IP" \
      "subjectAltName=IP:$LAB_SERVER_IP\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n"
    issue other-server other-ca "/CN=$LAB_SERVER_IP" \
      "subjectAltName=IP:$LAB_SERVER_IP\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n"
    issue client ca "/CN=alice" "extendedKeyUsage=clientAuth\nbasicConstraints=CA:FALSE\n"
  )
}

# lab_profile DIR OUT USER PASSWORD P12PASSWORD [OMIT]: a JSON profile for the server at
# 198.18.0.1:443 with the client identity as a PKCS#12 archive protected by P12PASSWORD.
# OMIT "password" or "pkcs12_password" leaves that key empty (the client then asks for it).
lab_profile() {
  local dir=$1 out=$2 user=$3 password=$4 p12pass=$5 omit=${6:-} p12 ca
  p12=$(mktemp "$dir/p12.XXXXXX")
  # The password reaches openssl on a pipe, never on a command line.
  openssl pkcs12 -export -inkey "$dir/client.key" -in "$dir/client.pem" -certfile "$dir/ca.pem" \
    -passout fd:3 -out "$p12" 3<<<"$p12pass" || return 1
  ca=$(openssl x509 -in "$dir/ca.pem" -outform DER | base64 -w0) || return 1
  [ "$omit" = password ] && password=
  [ "$omit" = pkcs12_password ] && p12pass=
  (umask 077 && printf '{"ca":"%s","pkcs12":"%s","pkcs12_password":"%s","username":"%s","password":"%s","server":"%s:443"}\n' \
    "$ca" "$(base64 -w0 <"$p12")" "$p12pass" "$user" "$password" "$LAB_SERVER_IP" >"$out")
  rm -f "$p12"
}

# lab_openvpn_conf server|client PROTO PKI MTU [LINE...]: an OpenVPN configuration on standard
# output for the benches' comparisons: TUN, the lab's server address and port 1194, the lab's
# certificates from PKI, AES-256-GCM without the kernel module; PROTO is tcp or udp; each LINE
# is added as it is (the server's verb, duplicate-cn, max-clients ...).
lab_openvpn_conf() {
  local side=$1 proto=$2 pki=$3 mtu=$4 line
  shift 4
  if [ "$side" = server ]; then
    [ "$proto" = tcp ] && proto=tcp-server
    printf '%s\n' "dev tun" "proto $proto" "local $LAB_SERVER_IP" "port 1194" "topology subnet" \
      "server 198.18.4.0 255.255.255.0" "tun-mtu $mtu" "ca $pki/ca.pem" "cert $pki/server.pem" \
      "key $pki/server.key" "dh none"
  else
    [ "$proto" = tcp ] && proto=tcp-client
    printf '%s\n' client "dev tun" "proto $proto" "remote $LAB_SERVER_IP 1194" nobind "tun-mtu $mtu" \
      "ca $pki/ca.pem" "cert $pki/client.pem" "key $pki/client.key"
  fi
  printf '%s\n' "data-ciphers AES-256-GCM" disable-dco
  for line in "$@"; do printf '%s\n' "$line"; done
}

# lab_adduser SERVER_BIN USERS USER PASSWORD [FLAGS...]: adds USER to the users file with
# vexlo-server adduser (the password on standard input); on failure prints the server's own
# message on standard error and returns non-zero.
lab_adduser() {
  local server_bin=$1 users=$2 user=$3 password=$4 out
  shift 4
  if ! out=$(printf '%s\n' "$password" | "$server_bin" adduser "$users" "$user" "$@" 2>&1); then
    echo "vexlo-server adduser $user failed:" >&2
    printf '%s\n' "$out" | sed 's/^/    /' >&2
    return 1
  fi
  [ -s "$users" ] || { echo "vexlo-server adduser $user left $users empty" >&2; return 1; }
}

# lab_netns_up PREFIX [through]: namespaces PREFIX-srv and PREFIX-cli joined by a veth pair;
# with "through", each veth instead ends in a third namespace, PREFIX-lnk (as PREFIX-ls and
# PREFIX-lc), where the caller joins them (scripts/lib/link-faults.sh puts a delay there).
lab_netns_up() {
  local p=$1 through=${2:-}
  ip netns add "$p-srv" && ip netns add "$p-cli" || return 1
  if [ "$through" = through ]; then
    ip netns add "$p-lnk" &&
      ip link add "$p-s" netns "$p-srv" type veth peer name "$p-ls" netns "$p-lnk" &&
      ip link add "$p-c" netns "$p-cli" type veth peer name "$p-lc" netns "$p-lnk" || return 1
  else
    ip link add "$p-s" netns "$p-srv" type veth peer name "$p-c" netns "$p-cli" || return 1
  fi
  ip -n "$p-srv" addr add "$LAB_SERVER_IP/30" dev "$p-s" &&
    ip -n "$p-cli" addr add "$LAB_CLIENT_IP/30" dev "$p-c" &&
    ip -n "$p-srv" link set lo up && ip -n "$p-cli" link set lo up &&
    ip -n "$p-srv" link set "$p-s" up && ip -n "$p-cli" link set "$p-c" up &&
    ip -n "$p-cli" route add default via "$LAB_SERVER_IP" dev "$p-c"
}

# lab_second_uplink PREFIX: a second veth pair between the namespaces (PREFIX-t in the server's,
# PREFIX-d in the client's), $LAB_SERVER_IP2/30 and $LAB_CLIENT_IP2/30, and a second default
# route through it that the client prefers less (metric 200). Both reach $LAB_SERVER_IP.
lab_second_uplink() {
  local p=$1
  ip link add "$p-t" netns "$p-srv" type veth peer name "$p-d" netns "$p-cli" &&
    ip -n "$p-srv" addr add "$LAB_SERVER_IP2/30" dev "$p-t" &&
    ip -n "$p-cli" addr add "$LAB_CLIENT_IP2/30" dev "$p-d" &&
    ip -n "$p-srv" link set "$p-t" up && ip -n "$p-cli" link set "$p-d" up &&
    ip -n "$p-cli" route add default via "$LAB_SERVER_IP2" dev "$p-d" metric 200
}

# lab_netns_down PREFIX: removes the namespaces (and with them the veth pairs and any tun).
lab_netns_down() {
  ip netns del "$1-srv" 2>/dev/null || true
  ip netns del "$1-cli" 2>/dev/null || true
  ip netns del "$1-lnk" 2>/dev/null || true
}

# lab_wait_for FILE TEXT SECONDS [POLLS_PER_SECOND]: waits until FILE contains TEXT (fixed
# string), looking 10 times a second unless told otherwise (the benchmark times connects and
# looks 100 times).
lab_wait_for() {
  local file=$1 text=$2 rate=${4:-10} pause i
  pause=$(awk -v r="$rate" 'BEGIN { printf "%.3f", 1 / r }')
  for ((i = 0; i < $3 * rate; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep "$pause"
  done
  return 1
}

# lab_stop PID [SECONDS]: SIGTERM, then SIGKILL after SECONDS (default 10); reaps it.
# Safe under "set -e".
lab_stop() {
  local pid=$1 i
  lab_owns "$pid" && kill -TERM "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  for ((i = 0; i < ${2:-10} * 10; i++)); do
    lab_owns "$pid" || break
    sleep 0.1
  done
  lab_owns "$pid" && { kill -KILL "$pid" 2>/dev/null || true; }
  wait "$pid" 2>/dev/null || true
}

# lab_owns PID: true while PID is still a process this shell started (one whose parent is
# this shell). Once a child has ended and the shell has reaped it, its PID may be given to
# somebody else's process, which a signal must not reach.
lab_owns() {
  local stat fields
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  read -ra fields <<<"${stat##*) }"  # after the command name, which may hold spaces
  [ "${fields[1]}" = "$$" ] || [ "${fields[1]}" = "$BASHPID" ]
}

# lab_cleanup: the EXIT trap of a script that keeps its processes in the array pids, its
# namespaces under the prefix $lab and its files in $work: stops each process it started,
# removes the namespaces and the folder.
lab_cleanup() {
  local pid
  for pid in "${pids[@]}"; do lab_stop "$pid" 5; done
  lab_netns_down "$lab"
  rm -rf "$work"
}

# lab_tun_name NETNS: the name of the (first) tun device in NETNS.
lab_tun_name() {
  ip -n "$1" -o link show type tun 2>/dev/null | awk -F': ' 'NR == 1 { sub(/@.*/, "", $2); print $2 }'
}
