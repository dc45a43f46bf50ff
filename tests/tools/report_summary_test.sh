#!/usr/bin/env bash
# fnbench report (the end of make bench) ends with one line, "N of M targets
# met": M the rows of its table, N those whose Met column says yes.
#
#   report_summary_test.sh <fnbench>
set -uo pipefail
out=$("$1" report --quick 2>/dev/null)
rows=$(($(grep -c '^| ' <<<"$out") - 1))  # the table's lines but its header
met=$(grep -c '| yes |$' <<<"$out")
last=$(tail -n1 <<<"$out")
want="$met of $rows targets met"
if [ "$last" != "$want" ]; then
  echo "the report ends with \"$last\", not \"$want\":" >&2
  echo "$out" >&2
  exit 1
fi
echo "the report ends with: $last"
