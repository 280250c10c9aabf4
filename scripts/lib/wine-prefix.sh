# wine_private_prefix DEST: makes DEST a Wine prefix of its own from the shared one
# ($WINEPREFIX, else the one scripts/setup.sh prepared): the registry files copied, the Windows
# folder hard-linked where it can be. A wineserver makes its programs' sockets in the network
# namespace it starts in, so a suite that runs Wine inside a namespace needs a prefix whose
# wineserver starts there; a prefix of its own also keeps its programs away from other runs'.
wine_private_prefix() {
  local dest=$1 shared=${WINEPREFIX:-/var/cache/vexlo-build/wineprefix}
  mkdir -p "$dest" || return
  cp -a "$shared"/*.reg "$shared"/.update-timestamp "$shared"/dosdevices "$dest"/ || return
  cp -al "$shared/drive_c" "$dest/" 2>/dev/null || cp -a "$shared/drive_c" "$dest/"
}

# wine_netns_cleanup WORK NS PREFIX [PID]: the EXIT trap of a suite that runs Wine in a network
# namespace of its own. Stops the server it started (PID: TERM, KILL after 10 s), ends the
# prefix's wineserver (it would otherwise outlive the namespace), deletes the namespace and
# removes the work folder. Quote it so that it reads the values at exit:
#   trap 'wine_netns_cleanup "$work" "$ns" "$prefix" "$server_pid"' EXIT
wine_netns_cleanup() {
  local work=$1 ns=$2 prefix=$3 pid=${4:-}
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    timeout 10 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -9 "$pid" 2>/dev/null || true
  fi
  if [ -d "$prefix" ]; then WINEPREFIX=$prefix timeout 30 wineserver -k 2>/dev/null || true; fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}

# wine_netns_setup TAG NS: the start of such a suite. Makes its work folder
# (/tmp/vexlo-TAG.XXXXXX) and sets work, ns (NS and this shell's process ID), prefix (a private
# Wine prefix in the work folder) and server_pid (empty until the suite starts its server);
# installs wine_netns_cleanup as the exit trap for them, and makes INT and TERM exit through it.
wine_netns_setup() {
  work=$(mktemp -d "/tmp/vexlo-$1.XXXXXX") || return
  ns=$2$$
  server_pid=
  prefix=$work/prefix
  trap 'wine_netns_cleanup "$work" "$ns" "$prefix" "$server_pid"' EXIT
  trap 'exit 130' INT TERM
  wine_private_prefix "$prefix"
}
