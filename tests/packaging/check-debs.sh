#!/usr/bin/env bash
# Builds the Debian packages of a Linux build folder and checks them: each package's name,
# version and dependencies, the files it ships with their modes, a manual page that is the
# program's --help, and the unpacked client answering --version.
#
# usage: tests/packaging/check-debs.sh BUILD_DIR
set -uo pipefail

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
version=$(sed -nE 's/^project\(vexlo VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")
arch=$(dpkg --print-architecture)
work=$(mktemp -d /tmp/vexlo-debs.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rm -f "$build/packages/"*.deb
timeout 900 cmake --build "$build" --target deb || { echo "FAIL: building the packages"; exit 1; }

# package|program|unit
for entry in "vexlo|vexlo|vexlo@.service" "vexlo-server|vexlo-server|vexlo-server.service"; do
  IFS='|' read -r package program unit <<<"$entry"
  deb=$build/packages/${package}_${version}_${arch}.deb
  [ -f "$deb" ] || { fail "$deb was not written"; continue; }
  info=$(dpkg-deb --info "$deb") || { fail "$package: dpkg-deb --info"; continue; }
  grep -qx " Package: $package" <<<"$info" || fail "$package: wrong package name: $info"
  grep -qx " Version: $version" <<<"$info" || fail "$package: version is not $version"
  grep -qx " Architecture: $arch" <<<"$info" || fail "$package: architecture is not $arch"
  grep -qE '^ Depends: .*libssl3' <<<"$info" || fail "$package: no dependency on libssl3"
  # The client's leak protection goes through libnftables; the server has no use for it.
  if [ "$package" = vexlo ]; then
    grep -qE '^ Depends: .*libnftables1' <<<"$info" || fail "$package: no dependency on libnftables1"
  elif grep -qE '^ Depends: .*libnftables' <<<"$info"; then
    fail "$package: depends on libnftables"
  fi
  # The server's RADIUS accounting goes through radcli; the client has no use for it.
  if [ "$package" = vexlo-server ]; then
    grep -qE '^ Depends: .*libradcli4' <<<"$info" || fail "$package: no dependency on libradcli4"
  elif grep -qE '^ Depends: .*libradcli' <<<"$info"; then
    fail "$package: depends on libradcli"
  fi
  # The server checks passwords through libpam with --auth pam; the client never does.
  if [ "$package" = vexlo-server ]; then
    grep -qE '^ Depends: .*libpam0g' <<<"$info" || fail "$package: no dependency on libpam0g"
  elif grep -qE '^ Depends: .*libpam' <<<"$info"; then
    fail "$package: depends on libpam"
  fi
  # The C++ runtime is linked into the programs, and the client fetches over its own TLS code.
  if grep -E '^ Depends: ' <<<"$info" | grep -qE 'libstdc\+\+|libgcc-s|httplib|libbrotli|zlib'; then
    fail "$package: depends on a library it should not load: $(grep -E '^ Depends: ' <<<"$info")"
  fi
  contents=$(dpkg-deb --contents "$deb") || { fail "$package: dpkg-deb --contents"; continue; }
  # mode path, as "dpkg-deb --contents" lists them
  for want in "-rwxr-xr-x ./usr/bin/$program" "-rw-r--r-- ./usr/lib/systemd/system/$unit" \
              "-rw-r--r-- ./usr/share/man/man1/$program.1.gz" "drwx------ ./etc/vexlo/"; do
    awk '{print $1, $6}' <<<"$contents" | grep -qxF -- "$want" || fail "$package: missing \"$want\" in: $contents"
  done
  dpkg-deb -x "$deb" "$work/$package" || { fail "$package: cannot unpack"; continue; }
  page=$(zcat "$work/$package/usr/share/man/man1/$program.1.gz")
  grep -q "^\.TH ${program^^} 1 " <<<"$page" || fail "$package: the manual page has no title line"
  grep -qF -- "usage: $program" <<<"$page" || fail "$package: the manual page lacks the --help text"
  cmp -s "$root/packaging/systemd/$unit" "$work/$package/usr/lib/systemd/system/$unit" ||
    fail "$package: the unit differs from packaging/systemd/$unit"
done
# The server's unit makes its system user from the package's sysusers.d entry.
cmp -s "$root/packaging/systemd/vexlo-server.sysusers" "$work/vexlo-server/usr/lib/sysusers.d/vexlo-server.conf" ||
  fail "vexlo-server: no sysusers.d entry the same as packaging/systemd/vexlo-server.sysusers"

if [ -x "$work/vexlo/usr/bin/vexlo" ]; then
  got=$("$work/vexlo/usr/bin/vexlo" --version)
  [ "$got" = "vexlo $version" ] || fail "unpacked vexlo --version said \"$got\", expected \"vexlo $version\""
fi

if ((failures)); then
  echo "$failures package checks failed"
  exit 1
fi
echo "packages vexlo and vexlo-server $version checked"
