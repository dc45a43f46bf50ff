#!/usr/bin/env bash
# Runs one libFuzzer target for FUZZ_SECONDS (60 by default) from its seed
# corpus; the inputs it finds new, and any that fails it, are kept in
# <work dir> (emptied first).
#
#   run_fuzz.sh <target> <seed corpus dir> <work dir>
#
# On a failure it prints the fuzzer's last lines and where the failing input
# is, and exits 1.
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: run_fuzz.sh <target> <seed corpus dir> <work dir>" >&2
  exit 2
fi
target=$1 seeds=$2 work=$3
name=$(basename "$target")
seconds=${FUZZ_SECONDS:-60}
rm -rf "$work"
mkdir -p "$work/new"
# Thread ids of its own, where the system allows: the leak checker finds a
# thread's stack by its kernel id, and on a busy host ids come round within
# minutes, which hides a live thread's stack from it and reports what only
# that thread holds. In a pid namespace of its own the ids start afresh.
own_ids=()
if unshare --pid --fork --mount-proc true 2>/dev/null; then
  own_ids=(unshare --pid --fork --mount-proc)
fi
echo "fuzz: $name for $seconds s"
if ! "${own_ids[@]}" "$target" -max_total_time="$seconds" -rss_limit_mb=1024 -timeout=10 -artifact_prefix="$work/" \
  "$work/new" "$seeds" >"$work/log" 2>&1; then
  tail -50 "$work/log"
  echo "fuzz target $name failed; the input that failed it and its log are in $work"
  exit 1
fi
tail -1 "$work/log"
