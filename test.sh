#!/usr/bin/env bash
# Builds everything and runs every test. Installs what it needs on Debian 12.
#
#   ./test.sh          the normal build (build/) and all its tests
#   ./test.sh --all    also clang's lock analysis over the runtime (build-tsa/),
#                      the suite under AddressSanitizer with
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
    sed -n '2,13s/^# \{0,1\}//p' "$0"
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
# What cmake --workflow leaves to the environment: as many tests at once as
# there are CPUs.
export CTEST_PARALLEL_LEVEL=$(nproc)
passed_total=0

# Shows what made a build fail: ninja's failed steps, else the log's end.
show_build_failure() {
  local log=$1
  if grep -q '^FAILED: ' "$log"; then
    awk '/^FAILED: /{shown=1} shown' "$log" | head -60 >&2
  else
    tail -30 "$log" >&2
  fi
}

# Prints each failed test of ctest's JUnit results as one line, then its
# output (at most 200 lines; the rest is in the log).
show_failed_tests() {
  awk '
    function text(s) { gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\x27", s); gsub(/&amp;/, "\\&", s); return s }
    function attribute(s, name) { if (match(s, name "=\"[^\"]*\"")) return text(substr(s, RSTART + length(name) + 2, RLENGTH - length(name) - 3)); return "" }
    /<testcase / { failing = $0 ~ /status="fail"/; name = attribute($0, "name"); took = attribute($0, "time"); n = 0 }
    failing && /<failure / {
      result = attribute($0, "message"); if (result == "") result = "Failed"
      printf "FAILED %s (%s %.2f sec)\n", name, result, took
    }
    failing && /<system-out>/ { out = 1; sub(/.*<system-out>/, "") }
    out && /<\/system-out>/ { sub(/<\/system-out>.*/, ""); if (++n <= 200) print "    " text($0); out = 0
                              if (n > 200) printf "    ... %d more lines in the log\n", n - 200; next }
    out && ++n <= 200 { print "    " text($0) }
  ' "$1" >&2
}

# run_workflow <preset> <build dir>: runs the workflow preset of that name:
# configure, build, and (but for build-tsa) test. Warnings are errors here.
run_workflow() {
  local preset=$1 dir=$2
  local log=$dir/test.log results=$dir/test-results.xml start=$SECONDS
  mkdir -p "$dir"
  : >"$log"
  rm -f "$results"
  echo "== $dir: building (log: $log)" >&2
  local status=0
  # The cache keeps FN_WERROR for the workflow's own configure step.
  fn_configure "$preset" -DFN_WERROR=ON >>"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    # On a terminal, ninja's [done/total] counter is shown on one line that
    # the next line overwrites.
    cmake --workflow --preset "$preset" 2>&1 | tee -a "$log" | while IFS= read -r line; do
      if [[ $line == "Executing workflow step "*" test preset "* ]]; then
        [ -t 2 ] && printf '\r\033[K' >&2
        echo "== $dir: running the tests ($((SECONDS - start)) s so far)" >&2
      elif [ -t 2 ] && [[ $line =~ ^\[([0-9]+/[0-9]+)\] ]]; then
        printf '\r   %s ' "${BASH_REMATCH[1]}" >&2
      fi
    done || status=$?
    [ -t 2 ] && printf '\r\033[K' >&2
  fi
  if [ ! -f "$results" ]; then
    if [ "$status" -ne 0 ]; then
      show_build_failure "$log"
      echo "test.sh: the build in $dir failed (full log: $log)" >&2
      exit 1
    fi
    echo "$dir: built ($((SECONDS - start)) s)" >&2
    return
  fi
  local total failed
  total=$(sed -nE 's/^[[:space:]]*tests="([0-9]+)".*/\1/p' "$results" | head -1)
  failed=$(sed -nE 's/^[[:space:]]*failures="([0-9]+)".*/\1/p' "$results" | head -1)
  if [ "${total:-0}" -eq 0 ]; then
    tail -20 "$log" >&2
    echo "test.sh: ctest in $dir ran no tests (full log: $log)" >&2
    echo "0 tests passed"
    exit 1
  fi
  local summary="$(((total - failed) * 100 / total))% tests passed, $failed tests failed out of $total"
  if [ "$status" -ne 0 ] || [ "${failed:-0}" -ne 0 ]; then
    show_failed_tests "$results"
    echo "$summary" >&2
    echo "full log: $log" >&2
    echo "$failed tests failed"
    exit 1
  fi
  passed_total=$((passed_total + total))
  echo "$summary ($dir, $((SECONDS - start)) s)" >&2
}

# The builds are CMakePresets.json's workflows: default, and with --all
# thread-safety, asan, tsan and fuzz, whose -O1 with line tables is for
# finding faults, not for speed.
run_workflow default build

if $all; then
  run_workflow thread-safety build-tsa
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_workflow asan build-asan
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  run_workflow tsan build-tsan
  run_workflow fuzz build-fuzz
fi
echo "full log: build/test.log$($all && echo ", build-tsa/test.log, build-asan/test.log, build-tsan/test.log, build-fuzz/test.log")" >&2
echo "$passed_total tests passed"
