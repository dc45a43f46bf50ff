#!/usr/bin/env bash
# Builds the function and starts it on PORT (9001 by default). Installs what
# it needs on Debian 12.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
fn_install_deps

fn_configure build
cmake --build build --target hello-function
export _LAMBDA_SERVER_PORT="${PORT:-9001}"
exec build/hello-function
