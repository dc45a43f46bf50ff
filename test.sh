#!/usr/bin/env bash
# Builds everything and runs every test. Installs what it needs on Debian 12.
#
#   ./test.sh          the normal build (build/) and all its tests
#   ./test.sh --all    also the whole suite under AddressSanitizer with
#                      UndefinedBehaviorSanitizer (build-asan/) and under
#                      ThreadSanitizer (build-tsan/), and each fuzz target for
#                      FUZZ_SECONDS (default 60) with clang (build-fuzz/)
#
# The terminal gets a line per stage, a line per failed test followed by its
# output, and a summary whose last line is "N tests passed" or "N tests
# failed". Everything the builds and test runs print goes to <build dir>/test.log.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh

all=false
case "${1:-}" in
  "") ;;
  --all) all=true ;;
  -h | --help)
    sed -n '2,12s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
  *)
    echo "test.sh: unknown option $1 (--all also runs the sanitizer and fuzz builds)" >&2
    exit 2
    ;;
esac
if [ $# -gt 1 ]; then
  echo "test.sh: unexpected argument $2 (test.sh takes --all or nothing)" >&2
  exit 2
fi

extra_packages=()
$all && extra_packages=(clang libclang-rt-14-dev)
missing=$(fn_missing_packages "${extra_packages[@]}")
if [ -n "$missing" ]; then
  mkdir -p build
  echo "== installing $missing (log: build/deps.log)" >&2
  fn_install_deps "${extra_packages[@]}" >build/deps.log 2>&1 ||
    { tail -20 build/deps.log >&2; echo "test.sh: installing failed (full log: build/deps.log)" >&2; exit 1; }
fi
jobs=$(nproc)
passed_total=0

# Runs a command with its output appended to the log; on a terminal, ninja's
# [done/total] counter is shown on one line that the next line overwrites.
logged_build() {
  local log=$1
  shift
  if [ -t 2 ]; then
    local status=0
    "$@" 2>&1 | tee -a "$log" | while IFS= read -r line; do
      [[ $line =~ ^\[([0-9]+/[0-9]+)\] ]] && printf '\r   %s ' "${BASH_REMATCH[1]}" >&2
    done || status=$?
    printf '\r\033[K' >&2
    return "$status"
  fi
  "$@" >>"$log" 2>&1
}

# Shows what made a build fail: ninja's failed steps, else the log's end.
show_build_failure() {
  local log=$1
  if grep -q '^FAILED: ' "$log"; then
    awk '/^FAILED: /{shown=1} shown' "$log" | head -60 >&2
  else
    tail -30 "$log" >&2
  fi
}

# Prints each failed test of a ctest log as one line, then its output (at
# most 200 lines; the rest is in the log).
show_failed_tests() {
  awk '
    function flush() { if (n > 200) printf "    ... %d more lines in the log\n", n - 200 }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      flush(); failing = 0; n = 0
      if ($0 ~ / Passed +[0-9.]+ sec$/ || $0 ~ /Skipped/) next
      line = $0
      sub(/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /, "", line)
      name = line; sub(/ .*/, "", name)
      result = line; sub(/^[^ ]* \.*/, "", result); gsub(/\*+/, " ", result); gsub(/  +/, " ", result); sub(/^ /, "", result)
      print "FAILED " name " (" result ")"
      failing = 1
      next
    }
    /^[0-9]+% tests passed/ || /^The following tests/ { flush(); failing = 0 }
    /^ +Start +[0-9]+: / { next }
    failing && ++n <= 200 { print "    " $0 }
    END { flush() }
  ' "$1" >&2
}

# run_suite <preset> <build dir> [cmake options...]
run_suite() {
  local preset=$1 dir=$2
  shift 2
  local log=$dir/test.log start=$SECONDS
  mkdir -p "$dir"
  : >"$log"
  echo "== $dir: building (log: $log)" >&2
  if ! fn_configure "$preset" -DFN_WERROR=ON "$@" >>"$log" 2>&1 || ! logged_build "$log" cmake --build "$dir"; then
    show_build_failure "$log"
    echo "test.sh: the build in $dir failed (full log: $log)" >&2
    exit 1
  fi
  echo "== $dir: running the tests ($((SECONDS - start)) s so far)" >&2
  local status=0
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 >>"$log" 2>&1 || status=$?
  local summary
  summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -1 || true)
  local failed total
  failed=$(sed -nE 's/.* ([0-9]+) tests failed out of ([0-9]+)$/\1/p' <<<"$summary")
  total=$(sed -nE 's/.* tests failed out of ([0-9]+)$/\1/p' <<<"$summary")
  if [ -z "$summary" ] || [ "${total:-0}" -eq 0 ]; then
    tail -20 "$log" >&2
    echo "test.sh: ctest in $dir ran no tests (full log: $log)" >&2
    echo "0 tests passed"
    exit 1
  fi
  if [ "$status" -ne 0 ] || [ "$failed" -ne 0 ]; then
    show_failed_tests "$log"
    echo "$summary" >&2
    echo "full log: $log" >&2
    echo "$failed tests failed"
    exit 1
  fi
  passed_total=$((passed_total + total))
  echo "$summary ($dir, $((SECONDS - start)) s)" >&2
}

# The builds are CMakePresets.json's: default, and with --all asan, tsan and
# fuzz, whose -O1 with line tables is for finding faults, not for speed.
run_suite default build

if $all; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_suite asan build-asan
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  run_suite tsan build-tsan

  log=build-fuzz/test.log
  mkdir -p build-fuzz
  : >"$log"
  echo "== build-fuzz: building (log: $log)" >&2
  if ! fn_configure fuzz >>"$log" 2>&1 || ! logged_build "$log" cmake --build --preset fuzz; then
    show_build_failure "$log"
    echo "test.sh: the build in build-fuzz failed (full log: $log)" >&2
    exit 1
  fi
  for target in build-fuzz/fuzz/*_fuzz; do
    name=$(basename "$target")
    echo "== fuzz: $name for ${FUZZ_SECONDS:-60} s" >&2
    work=$(mktemp -d)
    "$target" -max_total_time="${FUZZ_SECONDS:-60}" -rss_limit_mb=1024 -timeout=10 \
      -artifact_prefix="$work/" "$work" fuzz/corpus/"$name" >"$work/log" 2>&1 ||
      {
        tail -50 "$work/log" >&2
        echo "fuzz target $name failed; inputs in $work (the $passed_total tests before it passed)" >&2
        echo "1 tests failed"
        exit 1
      }
    rm -rf "$work"
  done
fi
echo "full log: build/test.log$($all && echo ", build-asan/test.log, build-tsan/test.log, build-fuzz/test.log")" >&2
echo "$passed_total tests passed"
