#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine (run as root).
# Idempotent: a second run with everything present takes a few seconds.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cache=${VEXLO_CACHE:-/var/cache/vexlo-build}
mkdir -p "$cache"

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates perl dpkg-dev
  libssl-dev openssl nlohmann-json3-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcpp-httplib-dev
  clang libclang-rt-14-dev llvm
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
  wine wine64 xvfb xauth x11-apps xdotool imagemagick
  iproute2 iputils-ping iperf3 procps psmisc
  python3 libplist-utils nsis
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The project's cross-built Windows dependencies live outside the clone, built once per machine.
bash "$here/scripts/build_mingw_deps.sh" "$cache"
