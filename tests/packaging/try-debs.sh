#!/usr/bin/env bash
# Installs the Debian packages of a Linux build folder into a throw-away root with dpkg, runs
# the installed programs from there (vexlo-server and vexlo connect in two network namespaces,
# 198.18.0.0/15 only, the client telling a stand-in service manager READY=1), stops them with
# SIGTERM, then purges both packages and checks that nothing of theirs is left in the root.
#
# The root holds only dpkg's database and what the packages bring: their dependencies (the C
# library, libssl3, ...) are not installed into it (--force-depends) but taken from this
# machine, where the same Debian packages are installed; the script checks that first. A full
# Debian root (debootstrap) would cost minutes and a few hundred megabytes of downloads per run
# for no more coverage: the packages carry no maintainer scripts that could behave differently.
#
# usage: tests/packaging/try-debs.sh BUILD_DIR     (as root; run tests/packaging/check-debs.sh
#        first, which builds the packages)
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
# shellcheck source=scripts/lib/tier.sh
source "$root/scripts/lib/tier.sh"
tier_need_root packages
tier_need_tools packages dpkg dpkg-query ip openssl base64
# shellcheck source=scripts/lib/tunnel-lab.sh
source "$root/scripts/lib/tunnel-lab.sh"

version=$(sed -nE 's/^project\(vexlo VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")
arch=$(dpkg --print-architecture)
debs=("$build/packages/vexlo_${version}_${arch}.deb" "$build/packages/vexlo-server_${version}_${arch}.deb")
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || { echo "FAIL: $deb is missing (tests/packaging/check-debs.sh builds it)"; exit 1; }
done

work=$(mktemp -d /tmp/vexlo-debroot.XXXXXX)
lab=vxp$$
pids=()
trap lab_cleanup EXIT
trap 'exit 130' INT TERM
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# --- the dependencies that the root borrows from this machine --------------------------------
for deb in "${debs[@]}"; do
  depends=$(dpkg-deb --field "$deb" Depends)
  # "libc6 (>= 2.34), libssl3 (>= 3.0.0)": the names; of alternatives ("a | b") any one.
  while IFS= read -r clause; do
    [ -n "$clause" ] || continue
    found=
    for name in $(sed -E 's/\([^)]*\)//g; s/\|/ /g' <<<"$clause"); do
      dpkg-query -W -f='${Status}' "${name%%:*}" 2>/dev/null | grep -q "install ok installed" && found=1
    done
    [ -n "$found" ] || fail "$(basename "$deb"): dependency \"$clause\" is not installed on this machine"
  done < <(tr ',' '\n' <<<"$depends" | sed 's/^ *//')
done

# --- install ---------------------------------------------------------------------------------
dest=$work/root
mkdir -p "$dest/var/lib/dpkg/info" "$dest/var/lib/dpkg/updates" "$dest/var/lib/dpkg/triggers"
touch "$dest/var/lib/dpkg/status" "$dest/var/lib/dpkg/available"
# Every path in the root before the packages come: what must be all that is left after the purge.
snapshot() { (cd "$dest" && find . -path ./var/lib/dpkg -prune -o -print | sort); }
snapshot >"$work/before"
dpkg_root() { timeout 120 dpkg --root="$dest" --log=/dev/null --force-depends --force-not-root "$@"; }
if ! dpkg_root -i "${debs[@]}" >"$work/install.log" 2>&1; then
  fail "dpkg -i into the throw-away root: $(tr '\n' '|' <"$work/install.log")"
  exit 1
fi
for package in vexlo vexlo-server; do
  got=$(dpkg-query --admindir="$dest/var/lib/dpkg" -W -f='${Status} ${Version}' "$package" 2>&1)
  [ "$got" = "install ok installed $version" ] || fail "$package after dpkg -i: \"$got\""
done
for path in usr/bin/vexlo usr/bin/vexlo-server usr/lib/systemd/system/vexlo@.service \
            usr/lib/systemd/system/vexlo-server.service usr/lib/sysusers.d/vexlo-server.conf etc/vexlo; do
  [ -e "$dest/$path" ] || fail "/$path was not installed"
done
[ "$(stat -c %a "$dest/etc/vexlo")" = 700 ] || fail "/etc/vexlo is not root-only"

# --- run the installed programs --------------------------------------------------------------
lab_pki "$work/pki" && password=$(openssl rand -hex 12) &&
  lab_adduser "$dest/usr/bin/vexlo-server" "$work/users" alice "$password" --iterations 20000 &&
  lab_profile "$work/pki" "$work/alice.json" alice "$password" "$(openssl rand -hex 12)" &&
  lab_netns_up "$lab" || { fail "cannot set up the lab"; exit 1; }

ip netns exec "$lab-srv" "$dest/usr/bin/vexlo-server" --listen "$LAB_SERVER_IP:443" --cert "$work/pki/server.pem" \
  --key "$work/pki/server.key" --ca "$work/pki/ca.pem" --users "$work/users" --pool "$LAB_POOL" \
  --log-file "$work/server.log" --control "$work/control.sock" 2>"$work/server.err" &
server_pid=$!
pids+=("$server_pid")
lab_wait_for "$work/server.log" "listening on" 10 || fail "the installed vexlo-server did not start: $(cat "$work/server.err")"

# A stand-in service manager: one line per datagram until READY=1, for at most 20 seconds.
/usr/bin/python3 "$root/tests/support/notify_listener.py" "$work/notify.sock" "$work/notify.log" 20 READY=1 &
listener_pid=$!
pids+=("$listener_pid")
lab_wait_for "$work/notify.log" "bound" 10 || fail "the notify listener did not start"

# The control socket in a folder of this run's own, so that a tunnel of the same name that the
# host or another run holds in /run/vexlo never meets this one.
NOTIFY_SOCKET=$work/notify.sock VEXLO_RUN_DIR=$work/run ip netns exec "$lab-cli" "$dest/usr/bin/vexlo" connect "$work/alice.json" \
  --max-retries 1 --log-file "$work/client.log" >"$work/client.out" 2>"$work/client.err" </dev/null &
client_pid=$!
pids+=("$client_pid")
lab_wait_for "$work/notify.log" "READY=1" 20 ||
  fail "no READY=1 from the installed vexlo: $(tr '\n' '|' <"$work/notify.log") $(tr '\n' '|' <"$work/client.err")"
ip netns exec "$lab-cli" ping -c 1 -W 2 "$LAB_SERVER_TUN_IP" >/dev/null || fail "no traffic through the tunnel"

# stop PID SECONDS: SIGTERM, then sets status to PID's exit status ("timeout" if it keeps
# running). Not in a subshell: only this shell can reap its children.
stop() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null
  status=timeout
  for ((i = 0; i < $2 * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && return
  wait "$pid"
  status=$?
}
stop "$client_pid" 15
[ "$status" = 0 ] || fail "the installed vexlo: exit status $status after SIGTERM, expected 0"
grep -qxF "VPN is now disconnected" "$work/client.out" || fail "no \"VPN is now disconnected\""
stop "$server_pid" 15
[ "$status" = 0 ] || fail "the installed vexlo-server: exit status $status after SIGTERM, expected 0"
grep -qF "server stopped" "$work/server.log" || fail "the server did not log its stop"

# --- purge -----------------------------------------------------------------------------------
if ! dpkg_root --purge vexlo vexlo-server >"$work/purge.log" 2>&1; then
  fail "dpkg --purge: $(tr '\n' '|' <"$work/purge.log")"
fi
grep -i "warning" "$work/purge.log" && fail "dpkg --purge warned: $(tr '\n' '|' <"$work/purge.log")"
for package in vexlo vexlo-server; do
  got=$(dpkg-query --admindir="$dest/var/lib/dpkg" -W -f='${Status}' "$package" 2>/dev/null)
  [ -z "$got" ] || [ "$got" = "unknown ok not-installed" ] || fail "$package after the purge: \"$got\""
done
left=$(ls "$dest/var/lib/dpkg/info" | grep -E '^vexlo' || true)
[ -z "$left" ] || fail "dpkg still keeps files of the packages: $left"
snapshot >"$work/after"
diff "$work/before" "$work/after" >"$work/left" || fail "left behind by the purge: $(tr '\n' ' ' <"$work/left")"

if ((failures)); then
  echo "$failures checks of the installed packages failed"
  exit 1
fi
echo "vexlo and vexlo-server $version installed into a throw-away root, connected, stopped and purged"
