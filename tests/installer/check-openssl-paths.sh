#!/usr/bin/env bash
# The folders that OpenSSL has built into the shipped Windows files (its configuration folder
# OPENSSLDIR, its module folder MODULESDIR and, if built, ENGINESDIR) are under the program's own
# installation folder, which standard users cannot write, and no path of the build machine
# (/var/cache/...) is left in them. Checked on each file less its debugging information (which
# names the build's folders and is not shipped).
#
# usage: tests/installer/check-openssl-paths.sh STRIP FILE...
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 STRIP FILE..." >&2
  exit 2
fi
strip=$1
shift
home="C:/Program Files/Vexlo VPN"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}
for file in "$@"; do
  name=$(basename "$file")
  if ! "$strip" --strip-debug -o "$work/$name" "$file"; then
    fail "$name: cannot be stripped"
    continue
  fi
  strings -a "$work/$name" >"$work/$name.strings"
  if grep -n '/var/cache' "$work/$name.strings"; then fail "$name names a path of the build machine"; fi
  # Every absolute path with a drive (OpenSSL writes them with forward slashes) is the program's own.
  grep -E '(^|[^[:alnum:]])[A-Za-z]:/[[:alnum:]]' "$work/$name.strings" | grep -vF "$home" >"$work/$name.foreign"
  if [ -s "$work/$name.foreign" ]; then
    fail "$name names a folder outside $home:"
    cat "$work/$name.foreign"
  fi
  for dir in "$home/ssl" "$home/lib/ossl-modules"; do
    grep -qxF "$dir" "$work/$name.strings" || fail "$name does not name OpenSSL's folder $dir"
  done
done
[ "$failed" = 0 ] && echo "OpenSSL's folders in $*: under $home only"
exit "$failed"
