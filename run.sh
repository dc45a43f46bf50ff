#!/usr/bin/env bash
# Builds the function (and fninvoke, to call it with) and starts it on PORT
# (9001 by default). Installs what it needs on Debian 12. Before it starts
# the function it says on standard error where the function will listen and
# how to stop it; the function itself says nothing on a normal start.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
fn_install_deps

fn_configure build
mkdir -p build
if ! cmake --build build --target hello-function fninvoke >build/run.log 2>&1; then
  tail -30 build/run.log >&2
  echo "run.sh: the build failed (full log: build/run.log)" >&2
  exit 1
fi
export _LAMBDA_SERVER_PORT="${PORT:-9001}"
# exec keeps this process id, so the one named here is the function's.
echo "run.sh: starting build/hello-function on localhost:$_LAMBDA_SERVER_PORT as process $$" \
  "(Ctrl-C or kill $$ stops it)" >&2
exec build/hello-function
