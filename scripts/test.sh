#!/usr/bin/env bash
# Builds every preset and runs every test tier: unit tests on Linux and under Wine, the unit
# suite under AddressSanitizer and ThreadSanitizer, fuzz runs, the Wine application suites,
# the network-namespace end-to-end suite, the Debian packages and the installer (built, then
# installed, upgraded and uninstalled under Wine).
#
# usage: scripts/test.sh [TIER...]
#   tiers: linux windows asan tsan fuzz wine e2e packages installer (all of them when none is named);
#   a tier builds the presets it needs first.
#
# Ends with "N passed, N failed" on a line of its own, followed on the same line by
# ", N skipped" when something was skipped, and a non-zero exit status on any failure.
# A test that did not run is not a pass: a unit test that calls GTEST_SKIP() and a tier script
# that skips (exit 77: no root, no TUN device, a missing tool) count as skipped, and under CI
# (CI=true) as failed, except the skips listed in accepted_skips below.
# Every step's whole output is in build/test-logs; fuzz crash inputs in build/test-logs/fuzz.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 1
# Compile jobs: one per core, bounded by memory (about 1.5 GiB a job); VEXLO_JOBS overrides.
machine_jobs() {
  local cores mem_kib by_memory
  cores=$(nproc 2>/dev/null || echo 2)
  mem_kib=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
  by_memory=$((mem_kib / 1572864))
  ((by_memory < cores)) && cores=$by_memory
  ((cores < 1)) && cores=1
  echo "$cores"
}
jobs=${VEXLO_JOBS:-$(machine_jobs)}
# Fuzz targets run side by side, each for its own time: one per two cores, at least two (each
# target is one process on one core).
fuzz_parallel=${VEXLO_FUZZ_PARALLEL:-$(( $(nproc 2>/dev/null || echo 2) / 2 ))}
((fuzz_parallel < 2)) && fuzz_parallel=2
fuzz_seconds=${VEXLO_FUZZ_SECONDS:-60}   # the wire decoders; the file decoders get half
logs="$root/build/test-logs"
mkdir -p "$logs/fuzz"
ci=0
[ "${CI:-}" = true ] && ci=1

all_tiers=(linux windows asan tsan fuzz wine e2e packages installer)
tiers=("$@")
((${#tiers[@]})) || tiers=("${all_tiers[@]}")
for tier in "${tiers[@]}"; do
  [[ " ${all_tiers[*]} " == *" $tier "* ]] || { echo "usage: $0 [${all_tiers[*]}]..." >&2; exit 2; }
done

# Skips accepted even under CI, because the tier lacks the facility: one entry "TIER PATTERN"
# (TIER as named above, PATTERN a bash glob on Suite.Test), with the reason in a comment above
# it. None today: every unit test runs on Linux as root, and nothing skips under Wine.
accepted_skips=(
)

passed=0
failed=0
skipped=0
failures=()

say() { printf '\n=== %s\n' "$*"; step_start=$SECONDS; }
took() { echo "$((SECONDS - step_start))s"; }
fail_step() { failed=$((failed + 1)); failures+=("$1"); }

# show_failure LOG: what failed according to LOG (each GoogleTest failure with its message, the
# lines that name a failure), then the end of LOG. Programs under Wine end lines with CR LF.
show_failure() {
  local log=$1 marks='^(FAIL|FAILED:)|\[  FAILED  \]|: error:|^==[0-9]+==ERROR|SUMMARY: '
  if tr -d '\r' <"$log" | grep -qE "$marks|: Failure\$"; then
    echo "--- failures in $log:"
    tr -d '\r' <"$log" | awk -v marks="$marks" '
      /: Failure$/ { block = 1; lines = 0 }
      block { print; if (/^\[  FAILED  \]/ || ++lines >= 30) block = 0; next }
      $0 ~ marks { print }
    ' | head -n 80
  fi
  echo "--- last lines of $log:"
  tail -n 25 "$log" | tr -d '\r'
}

# step NAME COMMAND...: a step that counts as one test; its output goes to build/test-logs.
# Exit status 77 means the step skipped itself.
step() {
  local name=$1 log="$logs/$1.log" rc=0
  shift
  say "$name"
  "$@" >"$log" 2>&1 </dev/null || rc=$?
  case $rc in
    0)
      passed=$((passed + 1))
      echo "passed in $(took): $(grep -v '^[[:space:]]*$' "$log" | tail -n 1)"
      ;;
    77)
      grep -E 'skipped' "$log" | tail -n 5
      if ((ci)); then
        echo "FAILED: $name did not run, and under CI every tier must run (log: $log)"
        fail_step "$name"
      else
        echo "SKIPPED: $name did not run (log: $log)"
        skipped=$((skipped + 1))
      fi
      ;;
    *)
      echo "FAILED in $(took): $name (exit status $rc)"
      show_failure "$log"
      fail_step "$name"
      ;;
  esac
  return "$rc"
}

# test_output TESTLOG NAME: what test NAME printed, from ctest's LastTest.log, without the
# lines of the tests that passed around it; its last 80 lines.
test_output() {
  awk -v name="$2" '
    { sub(/\r$/, "") }
    /^[0-9]+\/[0-9]+ Testing: / { t = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", t); mine = (t == name); out = 0; next }
    mine && /^Output:$/ { out = 1; getline; next }
    mine && /^<end of output>$/ { mine = 0; out = 0; next }
    out && !/^\[ RUN      \]/ && !/^\[       OK \]/ { print }
  ' "$1" | tail -n 80 | sed 's/^/    /'
}

# skip_reason TESTLOG NAME: the message of GoogleTest test NAME's GTEST_SKIP().
skip_reason() {
  awk -v name="$2" '
    { sub(/\r$/, "") }
    $0 == "[ RUN      ] " name { on = 1; next }
    on && index($0, "[  SKIPPED ] " name) == 1 { exit }
    on && NF { print }
  ' "$1" | head -n 5 | sed 's/^/    /'
}

accepted() {  # accepted TIER TEST
  local entry
  for entry in "${accepted_skips[@]}"; do
    # shellcheck disable=SC2053
    [ "${entry%% *}" = "$1" ] && [[ $2 == ${entry#* } ]] && return 0
  done
  return 1
}

# ctest_tier NAME PRESET [PREFIX...]: the unit tests of a preset (ctest run through PREFIX, if
# given); adds its counts to the totals and shows what failed and what skipped.
ctest_tier() {
  local name=$1 preset=$2 log="$logs/$1.log" testlog="$logs/$1.tests.log" line total bad
  local ctest_skips=0 gtest_skips=() unexpected=() ok_skips=() failing=() t
  shift 2
  say "$name"
  "$@" ctest --preset "$preset" -L unit --output-on-failure >"$log" 2>&1 </dev/null
  cp "build/$preset/Testing/Temporary/LastTest.log" "$testlog" 2>/dev/null || : >"$testlog"
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n1)
  if [ -z "$line" ]; then
    echo "FAILED: $name: ctest ran no tests"
    show_failure "$log"
    fail_step "$name"
    return
  fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  ctest_skips=$(sed -n '/^The following tests did not run:/,/^[^[:space:]]/p' "$log" | grep -c '(Skipped)$')
  # GoogleTest names what it skipped, also inside a test that runs a whole executable.
  mapfile -t gtest_skips < <(grep -oE '^\[  SKIPPED \] [A-Za-z0-9_/]+\.[A-Za-z0-9_/]+' "$testlog" | awk '{print $4}' | sort -u)
  for t in "${gtest_skips[@]}"; do
    if accepted "${name#unit-}" "$t"; then ok_skips+=("$t"); else unexpected+=("$t"); fi
  done
  passed=$((passed + total - bad - ctest_skips))
  failed=$((failed + bad))
  echo "$line ($(took))"
  if ((bad)); then
    mapfile -t failing < <(sed -n '/^The following tests FAILED:/,/^[^[:space:]]/p' "$log" |
      sed -nE 's/^[[:space:]]+[0-9]+ - (.*) \(([A-Za-z ]+)\)$/\1\t\2/p')
    for t in "${failing[@]}"; do
      echo "--- FAILED (${t#*$'\t'}): ${t%%$'\t'*}"
      test_output "$testlog" "${t%%$'\t'*}"
    done
  fi
  for t in "${unexpected[@]}"; do
    echo "--- SKIPPED: $t"
    skip_reason "$testlog" "$t"
  done
  for t in "${ok_skips[@]}"; do echo "--- SKIPPED (accepted for this tier): $t"; done
  skipped=$((skipped + ${#ok_skips[@]}))
  if ((${#unexpected[@]})); then
    if ((ci)); then
      echo "FAILED: $name: ${#unexpected[@]} tests skipped, and under CI every test must run"
      failed=$((failed + ${#unexpected[@]}))
      bad=$((bad + 1))
    else
      skipped=$((skipped + ${#unexpected[@]}))
    fi
  fi
  ((bad == 0)) || failures+=("$name")
  echo "(log: $log; every test's output: $testlog)"
}

# fuzz_run BINARY: one fuzz target for its time, its output in build/test-logs/NAME.log and
# its exit status in NAME.rc there; runs in the background beside other targets. Its corpus
# grows in build/fuzz/corpus from run to run; the seeds in fuzz/corpus are read, never written.
fuzz_seconds_of() {
  case $1 in fuzz_profile|fuzz_ini|fuzz_appcast|fuzz_users|fuzz_user_config|fuzz_config) echo $((fuzz_seconds / 2)) ;; *) echo "$fuzz_seconds" ;; esac
}
fuzz_run() {
  local target=$1 name seconds corpus seeds=() rc=0 began=$SECONDS
  name=$(basename "$target")
  corpus="$root/build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  [ -d "fuzz/corpus/${name#fuzz_}" ] && seeds=("$root/fuzz/corpus/${name#fuzz_}")
  seconds=$(fuzz_seconds_of "$name")
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 timeout $((seconds + 120)) "$target" \
    -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$logs/fuzz/$name-" "$corpus" "${seeds[@]}" >"$logs/$name.log" 2>&1 </dev/null || rc=$?
  echo "$rc $((SECONDS - began))" >"$logs/$name.rc"
}

# fuzz_report BINARY: counts a finished target; a crash (or a leak, a time-out, an out of
# memory) fails the run, with the report and the input left in build/test-logs/fuzz.
fuzz_report() {
  local target=$1 name seconds log rc took_s input
  name=$(basename "$target")
  log="$logs/$name.log"
  seconds=$(fuzz_seconds_of "$name")
  read -r rc took_s <"$logs/$name.rc" 2>/dev/null || { rc=1; took_s=0; }
  printf '\n=== %s\n' "$name (${seconds}s)"
  if [ "$rc" -eq 0 ]; then
    passed=$((passed + 1))
    echo "passed in ${took_s}s: $(grep -E '^stat::number_of_executed_units' "$log"); corpus $root/build/fuzz/corpus/$name"
    return
  fi
  echo "FAILED in ${took_s}s: $name (exit status $rc)"
  # The sanitizer's or libFuzzer's report with its stack; the whole of it is in the log.
  if grep -qE '^==[0-9]+==ERROR|ERROR: libFuzzer|runtime error:' "$log"; then
    echo "--- report in $log:"
    awk '/^==[0-9]+==ERROR|ERROR: libFuzzer|runtime error:/ { on = 1 }
         on { print; if (/^SUMMARY: / || ++n >= 40) exit }' "$log"
  else
    echo "--- last lines of $log:"
    tail -n 30 "$log"
  fi
  input=$(sed -nE 's/.*Test unit written to (.*)$/\1/p' "$log")
  if [ -n "$input" ]; then
    echo "crash input: $input"
    echo "reproduce:   $target $input"
  elif [ "$rc" -eq 124 ]; then
    echo "$name did not stop within $((seconds + 120))s"
  fi
  fail_step "$name"
}

# fuzz_all NAME...: every declared target, fuzz_parallel at a time, reported in order.
fuzz_all() {
  local name running=() targets=()
  say "fuzz: ${#@} targets, $fuzz_parallel at a time"
  for name in "$@"; do
    if [ ! -x "build/fuzz/fuzz/$name" ]; then
      say "$name"
      echo "FAILED: $name was not built"
      fail_step "$name"
      continue
    fi
    targets+=("build/fuzz/fuzz/$name")
    rm -f "$logs/$name.rc"
    while ((${#running[@]} >= fuzz_parallel)); do
      wait -n 2>/dev/null || true
      local still=() pid
      for pid in "${running[@]}"; do kill -0 "$pid" 2>/dev/null && still+=("$pid"); done
      running=("${still[@]}")
    done
    fuzz_run "build/fuzz/fuzz/$name" &
    running+=("$!")
  done
  wait
  for name in "${targets[@]}"; do fuzz_report "$name"; done
  echo "fuzz: $(took)"
}

launcher=()
# Let clones in different folders share the compiler cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
build() {
  local preset=$1
  cmake --preset "$preset" -DVEXLO_WERROR=ON "${launcher[@]}" && cmake --build --preset "$preset" -j "$jobs"
}

# need PRESET: builds the preset once (the windows one with its Wine prefix); false if it failed.
declare -A built=()
need() {
  local preset=$1
  if [ -z "${built[$preset]:-}" ]; then
    built[$preset]=1
    if step "build-$preset" build "$preset"; then
      built[$preset]=0
      if [ "$preset" = windows ]; then
        step wine-prefix env WINEDEBUG=-all WINEPREFIX=/var/cache/vexlo-build/wineprefix wineboot --init ||
          built[$preset]=1
      fi
    fi
  fi
  return "${built[$preset]}"
}

# The run itself, in a function so that bash has read all of this file before it starts.
main() {
  start=$SECONDS
  # The unit tests talk over 127.0.0.1: each tier runs in a network namespace of its own.
  local private_net=$root/scripts/lib/private-net.sh
  step setup bash scripts/setup.sh

  for tier in "${all_tiers[@]}"; do
    [[ " ${tiers[*]} " == *" $tier "* ]] || continue
    case $tier in
      linux) need linux && ctest_tier unit-linux linux "$private_net" ;;
      windows) need windows && ctest_tier unit-windows windows "$private_net" ;;
      asan)
        need asan && ctest_tier unit-asan asan "$private_net" \
          env ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
        ;;
      tsan)
        # clang 14's ThreadSanitizer cannot map its shadow with the kernel's full address randomisation.
        need tsan && ctest_tier unit-tsan tsan "$private_net" \
          env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 setarch "$(uname -m)" -R
        ;;
      fuzz)
        if need fuzz; then
          # Every target the fuzz folder declares must have been built and must run.
          fuzz_names=$(sed -nE 's/^vexlo_fuzz\(([A-Za-z0-9_]+).*/\1/p' fuzz/CMakeLists.txt)
          [ -n "$fuzz_names" ] || { say fuzz; echo "FAILED: fuzz/CMakeLists.txt declares no target"; fail_step fuzz; }
          # shellcheck disable=SC2086
          fuzz_all $fuzz_names
        fi
        ;;
      wine) need linux; need windows && step wine-suites bash tests/wine/run.sh build/windows ;;
      e2e) need linux && step e2e bash tests/e2e/run.sh build/linux ;;
      packages)
        need linux && step packages bash tests/packaging/check-debs.sh build/linux &&
          step packages-installed bash tests/packaging/try-debs.sh build/linux
        ;;
      installer)
        need windows && step installer-build cmake --build --preset windows --target installer &&
          step installer bash tests/installer/run.sh build/windows
        ;;
    esac
  done

  say "summary"
  echo "time: $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s; logs in $logs"
  ((${#failures[@]})) && echo "failed steps: ${failures[*]}"
  if ((skipped)); then
    echo "$passed passed, $failed failed, $skipped skipped"
  else
    echo "$passed passed, $failed failed"
  fi
  [ "$failed" -eq 0 ]
}

main
