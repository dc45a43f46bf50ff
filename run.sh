#!/usr/bin/env bash
# Builds the function (and fninvoke, to call it with) and starts it:
#
#   ./run.sh               on PORT, 9001 when PORT is unset or empty
#   PORT=0 ./run.sh        on a port the system chooses, named once it listens
#   ./run.sh EXECUTABLE    starts that function instead, as it is (no build)
#   ./run.sh --help        prints this and starts nothing
#
# Installs what it needs on Debian 12. Before it starts the function it says
# on standard error where the function will listen and how to stop it; the
# function itself says nothing on a normal start.
set -euo pipefail
caller_dir=$PWD
cd "$(dirname "$0")"
for arg in "$@"; do
  if [ "$arg" = -h ] || [ "$arg" = --help ]; then
    sed -n '2,11s/^# \{0,1\}//p' "$0"
    exit 0
  fi
done
if [ $# -gt 1 ]; then
  echo "run.sh: unexpected argument $2 (run.sh takes one EXECUTABLE at most; PORT names the port, --help tells more)" >&2
  exit 2
fi
if [ $# -eq 1 ]; then
  # The caller's own function, from where they stand.
  executable=$1
  [[ $executable == */* ]] || executable=./$executable
  case $executable in /*) ;; *) executable=$caller_dir/$executable ;; esac
  if [ ! -f "$executable" ] || [ ! -x "$executable" ]; then
    echo "run.sh: $1 is not an executable file" >&2
    exit 2
  fi
  exec scripts/start_function.sh "$executable"
fi
source scripts/deps.sh
fn_install_deps

fn_configure default
mkdir -p build
if ! cmake --build build --target hello-function fninvoke >build/run.log 2>&1; then
  tail -30 build/run.log >&2
  echo "run.sh: the build failed (full log: build/run.log)" >&2
  exit 1
fi
exec scripts/start_function.sh build/hello-function
