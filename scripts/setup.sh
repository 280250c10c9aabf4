#!/usr/bin/env bash
# Installs what the project needs on a fresh Debian 12 machine (run as root).
#
#   scripts/setup.sh           everything scripts/test.sh needs: the Linux packages, clang for
#                              the sanitizer and fuzz builds, MinGW-w64, Wine, Xvfb and NSIS,
#                              OpenSSL and GoogleTest cross-built for MinGW-w64, and the
#                              openresolv package file of the end-to-end suite (not installed);
#                              and what bench/tunnel.sh uses (OpenVPN, vde2, nftables)
#   scripts/setup.sh --linux   only what the linux preset and scripts/demo.sh need
#
# Idempotent: a second run with everything present takes a few seconds.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cache=${VEXLO_CACHE:-/var/cache/vexlo-build}

case "${1:-}" in
  "") full=1 ;;
  --linux) full=0 ;;
  *) echo "usage: $0 [--linux]" >&2; exit 2 ;;
esac

# The linux preset (the client, the server, their unit tests and benchmarks) and the demo.
linux_packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates perl
  libssl-dev openssl nlohmann-json3-dev libgtest-dev libgmock-dev googletest libbenchmark-dev libnftables-dev
  libradcli-dev libpam0g-dev groff-base
  iproute2 iputils-ping procps psmisc
)
# The other test tiers: interoperability peers of the unit tests, the asan/tsan/fuzz presets,
# the windows preset with its tests under Wine, the installer.
test_packages=(
  python3 libplist-utils iperf3 nftables freeradius libpam-wrapper
  clang libclang-rt-14-dev llvm
  dpkg-dev g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
  wine wine64 xvfb xauth x11-apps xdotool imagemagick nsis
)
# bench/tunnel.sh: OpenVPN to compare with (--compare), and the faults of --link: delay with
# vde2's wirefilter, loss with nftables. The bench installs what it misses by itself too.
bench_packages=(openvpn vde2 nftables)

packages=("${linux_packages[@]}")
((full)) && packages+=("${test_packages[@]}" "${bench_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # FreeRADIUS is for the end-to-end suite, which runs its own: its package must not start (or
  # enable) the host's service. Where no policy says so already, one does for this install.
  policy=/usr/sbin/policy-rc.d own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && own_policy=1
  fi
  apt-get install -y -q --no-install-recommends "${missing[@]}" || { ((own_policy)) && rm -f "$policy"; exit 1; }
  ((own_policy)) && rm -f "$policy"
fi
if ((full)) && command -v systemctl >/dev/null && systemctl is-enabled -q freeradius 2>/dev/null; then
  systemctl disable -q --now freeradius || true
fi

if ((full)); then
  # The project's cross-built Windows dependencies live outside the clone, built once per machine.
  mkdir -p "$cache"
  bash "$here/scripts/build_mingw_deps.sh" "$cache"
  # openresolv for the end-to-end DNS cases: downloaded, never installed (installing it would
  # take over this machine's /etc/resolv.conf); the suite unpacks it into a private mount
  # namespace.
  if ! ls "$cache"/debs/openresolv_*.deb >/dev/null 2>&1; then
    mkdir -p "$cache/debs"
    (cd "$cache/debs" && timeout 300 apt-get download -q openresolv)
  fi
  # Prometheus for the end-to-end metrics case, likewise only downloaded: installed, its
  # package would start a server of its own on this machine. The case unpacks it and runs
  # Prometheus and promtool from there.
  if ! ls "$cache"/debs/prometheus_*.deb >/dev/null 2>&1; then
    mkdir -p "$cache/debs"
    (cd "$cache/debs" && timeout 600 apt-get download -q prometheus)
  fi
else
  echo "setup: done (Linux only)"
fi
