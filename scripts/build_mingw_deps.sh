#!/usr/bin/env bash
# Cross-builds OpenSSL 3 (from Debian's source package) and GoogleTest for MinGW-w64 into a
# cache folder keyed by version. Skipped when the cache already holds that version.
set -euo pipefail

cache=${1:?cache folder}
triple=x86_64-w64-mingw32

enable_deb_src() {
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed -i 's/^Types: deb$/Types: deb deb-src/' /etc/apt/sources.list.d/debian.sources
    else
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >/etc/apt/sources.list.d/vexlo-src.list
    fi
    apt-get update -q
  fi
}

# --- OpenSSL -------------------------------------------------------------------------------
# Debian's own OpenSSL source, first of the versions its source lists offer that downloads.
# The library is configured for the installed program's own folder, which only administrators
# may write: it never loads a configuration file by itself, has no engines and cannot load a
# module, so nothing a standard user plants (C:\var\cache\..., a writable OPENSSLDIR) runs in
# the elevated program. Its headers and archives are copied out of the build tree rather than
# installed, so no build-machine path ends up in the library's built-in folders.
# (Configure reads a relative --openssldir as a folder under the prefix.)
win_home="C:/Program Files/Vexlo VPN"
ossl_prefix=""
for done in "$cache"/openssl-win64-*/.done; do
  [ -f "$done" ] && ossl_prefix=$(dirname "$done")
done
if [ -z "$ossl_prefix" ]; then
  enable_deb_src
  work=$(mktemp -d)
  for version in $(apt-cache showsrc openssl | awk '/^Version:/ {print $2}' | sort -rV); do
    if (cd "$work" && apt-get source -q --download-only "openssl=$version" >/dev/null 2>&1); then
      ossl_version=$version
      break
    fi
  done
  [ -n "${ossl_version:-}" ] || { echo "setup: no OpenSSL source package could be downloaded" >&2; exit 1; }
  echo "setup: cross-building OpenSSL $ossl_version for MinGW-w64 (a few minutes)"
  ossl_prefix="$cache/openssl-win64-$ossl_version"
  tarball=$(ls "$work"/openssl_*.orig.tar.* | grep -v '\.asc$' | head -n1)
  tar -xf "$tarball" -C "$work"
  src=$(find "$work" -maxdepth 1 -type d -name 'openssl-*' | head -n1)
  (cd "$src" &&
     ./Configure mingw64 --cross-compile-prefix=$triple- --prefix="$win_home" \
       --openssldir=ssl --libdir=lib \
       no-shared no-tests enable-legacy no-module no-dso no-engine no-autoload-config >/dev/null &&
     make -j"$(nproc)" build_libs >/dev/null)
  rm -rf "$ossl_prefix"
  mkdir -p "$ossl_prefix/lib" "$ossl_prefix/include"
  cp "$src"/libcrypto.a "$src"/libssl.a "$ossl_prefix/lib/"
  cp -r "$src/include/openssl" "$ossl_prefix/include/"
  rm -rf "$work"
  touch "$ossl_prefix/.done"
fi
ln -sfn "$ossl_prefix" "$cache/openssl-mingw64"

# --- GoogleTest -----------------------------------------------------------------------------
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
gtest_prefix="$cache/googletest-mingw64-$gtest_version"
if [ ! -f "$gtest_prefix/.done" ]; then
  echo "setup: cross-building GoogleTest $gtest_version for MinGW-w64"
  work=$(mktemp -d)
  cmake -S /usr/src/googletest -B "$work" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$(cd "$(dirname "$0")/.." && pwd)/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest_prefix" \
    -Dgtest_disable_pthreads=OFF -DBUILD_SHARED_LIBS=OFF >/dev/null
  cmake --build "$work" >/dev/null
  cmake --install "$work" >/dev/null
  rm -rf "$work"
  touch "$gtest_prefix/.done"
fi
ln -sfn "$gtest_prefix" "$cache/googletest-mingw64"
echo "setup: done"
