# The update feeds of the updater suite and the update screenshot, made with the release tools
# (scripts/release) and the project's test key. Sourced; needs $here (the source tree).
#
# make_update_site SITE SERVER STUB WORK: SITE is the folder to serve, SERVER its address
# (http://host:port), STUB the installer stand-in, WORK a scratch folder.
make_update_site() {
  local site=$1 server=$2 stub=$3 work=$4
  local release=$here/scripts/release key=$here/tests/wine/update-test-key.pem size kind
  local notes='<html><head><title>Vexlo VPN Client 999.0.0</title></head><body>
<h1>What&apos;s new in Vexlo VPN Client 999.0.0</h1>
<ul><li>Faster reconnects after sleep and network changes</li>
<li>Fewer password prompts when the profile is re-imported</li>
<li>Fixes for routes left behind on adapters that disappear</li></ul></body></html>'
  # The test server has no TLS; the release tool refuses http otherwise.
  export VEXLO_APPCAST_ALLOW_HTTP=1
  mkdir -p "$site"/{current,newer,badsig,truncated,unsigned,forged,tampered}
  printf '%s\n' "$notes" >"$site/current/notes.html"
  # Signed, so that the program gets as far as reading it and finds it is no feed.
  bash "$release/sign-feed.sh" "$key" "$site/current/notes.html" >/dev/null
  printf '%s\n' "$notes" >"$site/newer/notes.html"
  cp "$stub" "$site/current/vexlo-vpn-0.9.0-setup.exe"
  /usr/bin/python3 "$release/write-appcast.py" --version 0.9.0 --url "$server/current/vexlo-vpn-0.9.0-setup.exe" \
    --installer "$site/current/vexlo-vpn-0.9.0-setup.exe" --key "$key" --out "$site/current/appcast.xml"
  for kind in newer badsig truncated unsigned forged; do
    cp "$stub" "$site/$kind/vexlo-vpn-999.0.0-setup.exe"
  done
  /usr/bin/python3 "$release/write-appcast.py" --version 999.0.0 --url "$server/newer/vexlo-vpn-999.0.0-setup.exe" \
    --installer "$site/newer/vexlo-vpn-999.0.0-setup.exe" --key "$key" --notes-link "$server/newer/notes.html" \
    --out "$site/newer/appcast.xml"
  bash "$release/make-update-key.sh" "$work/other-key" >/dev/null
  /usr/bin/python3 "$release/write-appcast.py" --version 999.0.0 --url "$server/badsig/vexlo-vpn-999.0.0-setup.exe" \
    --installer "$site/badsig/vexlo-vpn-999.0.0-setup.exe" --key "$work/other-key/update-key.pem" \
    --description "Signed with a key the program does not know" --out "$site/badsig/appcast.xml"
  # The feed itself is genuine; only its installer's signature is foreign.
  bash "$release/sign-feed.sh" "$key" "$site/badsig/appcast.xml" >/dev/null
  # A feed published without its signature, and one signed with a key the program does not know.
  /usr/bin/python3 "$release/write-appcast.py" --version 999.0.0 --url "$server/unsigned/vexlo-vpn-999.0.0-setup.exe" \
    --installer "$site/unsigned/vexlo-vpn-999.0.0-setup.exe" \
    --signature "$(bash "$release/sign-update.sh" "$key" "$site/unsigned/vexlo-vpn-999.0.0-setup.exe")" \
    --out "$site/unsigned/appcast.xml"
  /usr/bin/python3 "$release/write-appcast.py" --version 999.0.0 --url "$server/forged/vexlo-vpn-999.0.0-setup.exe" \
    --installer "$site/forged/vexlo-vpn-999.0.0-setup.exe" \
    --signature "$(bash "$release/sign-update.sh" "$key" "$site/forged/vexlo-vpn-999.0.0-setup.exe")" \
    --out "$site/forged/appcast.xml"
  bash "$release/sign-feed.sh" "$work/other-key/update-key.pem" "$site/forged/appcast.xml" >/dev/null
  # The old release's genuine feed and signature, its version raised afterwards: an old signed
  # installer offered as a new one.
  cp "$site/current/vexlo-vpn-0.9.0-setup.exe" "$site/tampered/"
  sed 's/sparkle:version="0.9.0"/sparkle:version="999.0.0"/; s#/current/#/tampered/#' \
    "$site/current/appcast.xml" >"$site/tampered/appcast.xml"
  cp "$site/current/appcast.xml.sig" "$site/tampered/appcast.xml.sig"
  # Signed whole, served half: the download stops short of the announced length.
  /usr/bin/python3 "$release/write-appcast.py" --version 999.0.0 --url "$server/truncated/vexlo-vpn-999.0.0-setup.exe" \
    --installer "$site/truncated/vexlo-vpn-999.0.0-setup.exe" --key "$key" --out "$site/truncated/appcast.xml"
  size=$(stat -c %s "$site/truncated/vexlo-vpn-999.0.0-setup.exe")
  truncate -s $((size / 2)) "$site/truncated/vexlo-vpn-999.0.0-setup.exe"
}

# serve_update_site SITE NS LOG: serves SITE at http://198.18.0.1:8080 from a new network
# namespace NS (the address on its loopback), the server's output in LOG; sets server_pid.
# Waits at most 5 s for the server to take connections; fails when it does not.
serve_update_site() {
  local site=$1 ns=$2 log=$3
  ip netns add "$ns" || return
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add 198.18.0.1/32 dev lo
  ip netns exec "$ns" /usr/bin/python3 -m http.server --bind 198.18.0.1 --directory "$site" 8080 >"$log" 2>&1 &
  # shellcheck disable=SC2034  # read by the exit trap of the suite that sources this
  server_pid=$!
  for _ in $(seq 50); do
    if ip netns exec "$ns" /usr/bin/python3 -c 'import socket; socket.create_connection(("198.18.0.1", 8080), 1).close()' 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "the feed server did not start" >&2
  cat "$log" >&2
  return 1
}
