#!/usr/bin/env bash
# Builds everything and runs every test. Installs what it needs on Debian 12.
#
#   ./test.sh          the normal build (build/) and all its tests
#   ./test.sh --all    also the whole suite under AddressSanitizer with
#                      UndefinedBehaviorSanitizer (build-asan/) and under
#                      ThreadSanitizer (build-tsan/), and each fuzz target for
#                      FUZZ_SECONDS (default 60) with clang (build-fuzz/)
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh

all=false
[ "${1:-}" = "--all" ] && all=true
if $all; then fn_install_deps clang libclang-rt-14-dev; else fn_install_deps; fi
jobs=$(nproc)

run_suite() {
  local dir=$1
  shift
  echo "== $dir: build" >&2
  fn_configure "$dir" -DFN_WERROR=ON "$@"
  cmake --build "$dir"
  echo "== $dir: tests" >&2
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900
}

run_suite build

# The sanitizer and fuzz builds are for finding faults, not for speed: -O1
# with line tables only compiles in half the time of the normal -O2 -g, and
# their reports still name every function, file and line.
checking_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

if $all; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_suite build-asan -DFN_SANITIZE=address,undefined -DFN_BENCH=OFF "${checking_flags[@]}"
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  run_suite build-tsan -DFN_SANITIZE=thread -DFN_BENCH=OFF "${checking_flags[@]}"

  echo "== build-fuzz: build" >&2
  CC=clang CXX=clang++ fn_configure build-fuzz -DFN_FUZZ=ON -DFN_BENCH=OFF "${checking_flags[@]}"
  cmake --build build-fuzz --target fuzz_targets
  for target in build-fuzz/fuzz/*_fuzz; do
    name=$(basename "$target")
    echo "== fuzz: $name for ${FUZZ_SECONDS:-60} s" >&2
    work=$(mktemp -d)
    "$target" -max_total_time="${FUZZ_SECONDS:-60}" -rss_limit_mb=1024 -timeout=10 \
      -artifact_prefix="$work/" "$work" fuzz/corpus/"$name" > "$work/log" 2>&1 ||
      { tail -50 "$work/log" >&2; echo "fuzz target $name failed; inputs in $work" >&2; exit 1; }
    rm -rf "$work"
  done
fi
echo "all tests passed" >&2
