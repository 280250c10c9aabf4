#!/usr/bin/env bash
# Builds every preset and runs every test tier: unit tests on Linux and under Wine, the unit
# suite under AddressSanitizer and ThreadSanitizer, fuzz smoke runs, the Wine application
# suites, the network-namespace end-to-end suite and the installer build.
# Ends with "N passed, N failed" and a non-zero exit status on any failure.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${VEXLO_JOBS:-2}
fuzz_seconds=${VEXLO_FUZZ_SECONDS:-60}   # the wire decoders; the file decoders get half
logs="$root/build/test-logs"
mkdir -p "$logs"

passed=0
failed=0
failures=()

say() { printf '\n=== %s\n' "$*"; }
# Adds the counts of a ctest run (from its log) to the totals.
count_ctest() {
  local log=$1 line total bad
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n1)
  if [ -z "$line" ]; then
    failed=$((failed + 1)); return
  fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}
# step NAME COMMAND...: runs a step that counts as one test.
step() {
  local name=$1; shift
  say "$name"
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); failures+=("$name"); fi
}
# ctest_step NAME PRESET [ctest args]: runs a ctest preset and adds its counts.
ctest_step() {
  local name=$1 preset=$2; shift 2
  say "$name"
  local log="$logs/$name.log"
  ctest --preset "$preset" "$@" 2>&1 | tee "$log" | grep -E '(Passed|Failed|\*\*\*|tests passed|Timeout|Exception)' | grep -v ' Passed ' || true
  local before=$failed
  count_ctest "$log"
  [ "$failed" -eq "$before" ] || failures+=("$name")
}
launcher=()
# Let clones in different folders share the compiler cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
build() {
  local preset=$1; shift
  cmake --preset "$preset" -DVEXLO_WERROR=ON "${launcher[@]}" "$@" >"$logs/configure-$preset.log" 2>&1 &&
    cmake --build --preset "$preset" -j "$jobs" >"$logs/build-$preset.log" 2>&1 ||
    { tail -n 60 "$logs/build-$preset.log" "$logs/configure-$preset.log" 2>/dev/null; return 1; }
}

step setup bash scripts/setup.sh

if step build-linux build linux; then
  ctest_step unit-linux linux -L unit --repeat until-pass:3
fi

if step build-windows build windows; then
  step wine-prefix env WINEDEBUG=-all WINEPREFIX=/var/cache/vexlo-build/wineprefix wineboot --init
  ctest_step unit-windows windows -L unit --repeat until-pass:3
fi

if step build-asan build asan; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest_step unit-asan asan -L unit --repeat until-pass:3
fi

if step build-tsan build tsan; then
  # clang 14's ThreadSanitizer cannot map its shadow with the kernel's full address randomisation.
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  say "unit-tsan"
  setarch "$(uname -m)" -R ctest --preset tsan -L unit --repeat until-pass:3 >"$logs/unit-tsan.log" 2>&1
  grep -E '(Failed|\*\*\*|tests passed|Timeout)' "$logs/unit-tsan.log" | grep -v ' Passed ' || true
  before=$failed; count_ctest "$logs/unit-tsan.log"; [ "$failed" -eq "$before" ] || failures+=("unit-tsan")
fi

if step build-fuzz build fuzz; then
  for target in build/fuzz/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus="$root/fuzz/corpus/${name#fuzz_}"
    work=$(mktemp -d)
    [ -d "$corpus" ] && cp -r "$corpus/." "$work/"
    seconds=$fuzz_seconds
    case $name in fuzz_profile|fuzz_ini) seconds=$((fuzz_seconds / 2)) ;; esac
    step "$name" timeout $((seconds + 60)) "$target" -max_total_time="$seconds" -rss_limit_mb=2048 \
      -print_final_stats=1 "$work"
    rm -rf "$work"
  done
fi

if [ -x tests/wine/run.sh ]; then
  step wine-suites tests/wine/run.sh build/windows
fi

if [ -x tests/e2e/run.sh ]; then
  step e2e tests/e2e/run.sh build/linux
fi

if [ -f packaging/CMakeLists.txt ]; then
  step installer cmake --build --preset windows --target installer
fi

say "summary"
((${#failures[@]})) && echo "failed steps: ${failures[*]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
