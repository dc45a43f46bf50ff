#!/usr/bin/env bash
# Checks that the table of docs/architecture.md gives each layer of the layer
# map (src/fnrt/layers.txt) the layers below it that the map gives it, in the
# map's order ("nothing" for none), and has a row for no other folder.
# Prints each row that differs and exits 1 if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
doc=docs/architecture.md

status=0
declare -A named=()
while read -r layer rest; do
  named[$layer]=1
  expected=${rest// /, }
  [ -z "$expected" ] && expected=nothing
  row=$(grep -F "| \`$layer/\` |" "$doc" || true)
  if [ -z "$row" ]; then
    echo "$doc has no row for the layer $layer/ (it looks down on: $expected)"
    status=1
    continue
  fi
  given=$(sed -E 's/^\| `[^`]*` \| ([^|]*) \|.*/\1/; s/ +$//' <<<"$row")
  if [ "$given" != "$expected" ]; then
    echo "$doc says $layer/ looks down on \"$given\"; src/fnrt/layers.txt says \"$expected\""
    status=1
  fi
done < <(grep -v '^#' src/fnrt/layers.txt | grep .)

while read -r folder; do
  [ -n "${named[$folder]+set}" ] && continue
  echo "$doc has a row for $folder/, which src/fnrt/layers.txt does not name"
  status=1
done < <(sed -nE 's/^\| `([a-z_]+)\/` \|.*/\1/p' "$doc")
exit $status
