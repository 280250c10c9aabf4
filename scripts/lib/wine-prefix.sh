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
