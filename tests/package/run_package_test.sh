#!/usr/bin/env bash
# Builds a function of its own outside this tree, the way an author would, and
# checks its reply through fninvoke:
#
#   run_package_test.sh installed    <source dir> <build dir> <work dir>
#     installs <build dir> into <work dir>/prefix, then builds outside/ with
#     find_package(fnrt)
#   run_package_test.sh subdirectory <source dir> <build dir> <work dir>
#     builds subdirectory/, which includes <source dir> with add_subdirectory
#   run_package_test.sh harness      <source dir> <build dir> <work dir>
#     installs <build dir> into <work dir>/prefix, then builds harness/, a
#     GoogleTest test of a handler on the in-process harness made by
#     fnrt_add_test, in a Release build, and runs its cases through ctest
#
# Except in the harness mode, GoogleTest and Google Benchmark are made
# unfindable: a user of the runtime needs neither. CMAKE, CC and CXX name the tools to use. Each step's output
# is kept and printed when the step fails.
set -euo pipefail

mode=$1 source_dir=$2 build_dir=$3 work=$4
cmake=${CMAKE:-cmake}
jobs=$(nproc)
here=$source_dir/tests/package

rm -rf "$work"
mkdir -p "$work"
log=$work/step.log

step() {
  local what=$1
  shift
  echo "== $what" >&2
  if ! "$@" > "$log" 2>&1; then
    cat "$log" >&2
    echo "FAILED: $what" >&2
    exit 1
  fi
}

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

configure_args=(-G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
[ -n "${CC:-}" ] && configure_args+=("-DCMAKE_C_COMPILER=$CC")
[ -n "${CXX:-}" ] && configure_args+=("-DCMAKE_CXX_COMPILER=$CXX")

# compile_command <build dir> <source path pattern>: the compile command of
# the first source that matches, with a space at each end, so that a flag is
# matched whole as *" -O2 "*.
compile_command() {
  local command
  command=$(grep -m1 "\"command\": .*$2" "$1/compile_commands.json") || fail "no compile command for $2 in $1"
  command=${command#*\"command\": \"}
  echo " ${command%\",*} "
}

# expect_flags <what> <command> [+flag | !flag]...: each +flag is in the
# command, each !flag is not.
expect_flags() {
  local what=$1 command=$2
  shift 2
  for want in "$@"; do
    case $want in
      +*) [[ $command == *" ${want#+} "* ]] || fail "$what compiled without ${want#+}:$command" ;;
      !*) [[ $command != *" ${want#!} "* ]] || fail "$what compiled with ${want#!}:$command" ;;
    esac
  done
}

# With no build type, a function is optimised with line tables and asserts off
# (-O2 -g1 -DNDEBUG); a build type that the author gives decides instead.
no_build_type=(+-O2 +-g1 +-DNDEBUG)
case $mode in
  installed)
    name=outside-function
    step "install into a fresh prefix" "$cmake" --install "$build_dir" --prefix "$work/prefix"
    step "configure outside/ with find_package(fnrt) and no build type" "$cmake" -S "$here/outside" \
      -B "$work/build" "${configure_args[@]}" "-DCMAKE_PREFIX_PATH=$work/prefix"
    step "configure outside/ as a Debug build" "$cmake" -S "$here/outside" -B "$work/debug" \
      "${configure_args[@]}" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_PREFIX_PATH=$work/prefix"
    expect_flags "main.cpp of a Debug build" "$(compile_command "$work/debug" 'main\.cpp')" +-g !-O2 !-DNDEBUG
    fninvoke=$work/prefix/bin/fninvoke
    built_as=("${no_build_type[@]}")
    ;;
  subdirectory)
    name=subdirectory-function
    # Optimised as a release, at -O1: this builds the whole runtime again.
    step "configure subdirectory/ with add_subdirectory" "$cmake" -S "$here/subdirectory" -B "$work/build" \
      "${configure_args[@]}" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" \
      "-DCMAKE_C_FLAGS_RELEASE=-O1 -DNDEBUG" "-DFNRT_SOURCE_DIR=$source_dir"
    # Configured only: the runtime's sources get the function's default too.
    step "configure subdirectory/ with no build type" "$cmake" -S "$here/subdirectory" -B "$work/default" \
      "${configure_args[@]}" "-DFNRT_SOURCE_DIR=$source_dir"
    for source in 'main\.cpp' 'src/fnrt/base/error\.cpp' 'src/fnrt/server/[a-z_]*\.cpp'; do
      expect_flags "$source with no build type" "$(compile_command "$work/default" "$source")" "${no_build_type[@]}"
      expect_flags "$source of a Release build at -O1" "$(compile_command "$work/build" "$source")" +-O1 !-O2
    done
    fninvoke=$build_dir/fninvoke
    built_as=(+-O1 !-O2)
    ;;
  harness)
    step "install into a fresh prefix" "$cmake" --install "$build_dir" --prefix "$work/prefix"
    step "configure harness/ with find_package(fnrt) and GoogleTest" "$cmake" -S "$here/harness" \
      -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
      "-DCMAKE_PREFIX_PATH=$work/prefix" \
      ${CXX:+"-DCMAKE_CXX_COMPILER=$CXX"}
    step "build the handler's test" "$cmake" --build "$work/build" -j "$jobs"
    expect_flags greet_test.cpp "$(compile_command "$work/build" 'greet_test\.cpp')" +-fnon-call-exceptions +-g1 !-Wall
    ctest=$(dirname "$(command -v "$cmake")")/ctest
    step "run the handler's test cases through ctest" "$ctest" --test-dir "$work/build" --output-on-failure -V
    grep -q '100% tests passed, 0 tests failed out of 2' "$log" || fail "the handler's test: $(cat "$log")"
    for case in Greet.GreetsByNameAndLogsIt Greet.AMissingNameIsAFaultTracedToItsLine; do
      grep -q "Test *#[0-9]*: $case \.*  *Passed" "$log" || fail "no case $case: $(cat "$log")"
    done
    grep -q ' INFO outside greeting Ada$' "$log" || fail "no log line of the call: $(cat "$log")"
    grep -q ' ERROR test-request-id no name error_type=invalid_argument stack_trace="CatchFaults ' "$log" ||
      fail "no fault line of the call: $(cat "$log")"
    echo "== the handler's test passed on the installed harness" >&2
    rm -rf "$work"
    exit 0
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac

step "build $name and its archive" "$cmake" --build "$work/build" --target "$name-zip" -j "$jobs"

# The function's own source gets the runtime's compile options through the
# target alone, line tables from the function rule, and none of the runtime's
# own warning flags.
command=$(compile_command "$work/build" 'main\.cpp')
expect_flags main.cpp "$command" +-fnon-call-exceptions +-g1 !-Wall !-Werror "${built_as[@]}"

# Static, with no interpreter and no shared library, and alone in its archive.
executable=$work/build/$name
step "read the executable's program headers" readelf --program-headers --dynamic "$executable"
grep -q -e INTERP -e NEEDED "$log" && fail "$name is linked dynamically: $(grep -e INTERP -e NEEDED "$log")"
step "list $name.zip" "$cmake" -E tar tf "$work/build/$name.zip"
[ "$(cat "$log")" = "$name" ] || fail "$name.zip holds: $(cat "$log")"

step "invoke $name through fninvoke run" "$fninvoke" run --payload '{"name":"Ada"}' -- "$executable"
want='{"greeting":"Hello from outside, Ada"}'
[ "$(cat "$log")" = "$want" ] || fail "reply: $(cat "$log")"
echo "== $name answered $want" >&2
rm -rf "$work"
