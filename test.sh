#!/usr/bin/env bash
# Builds everything and runs every test. Installs what it needs on Debian 12.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
fn_install_deps

fn_configure build -DFN_WERROR=ON
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600
