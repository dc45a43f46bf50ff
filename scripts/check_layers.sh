#!/usr/bin/env bash
# Checks that every file under src/ includes only headers of its own layer or
# of the layers below it, as the layer map src/fnrt/layers.txt says; the
# program (src/*.cpp) and the author's headers (src/fnrt/*.h), called main
# here, sit on top of every layer.
# A public header (one outside internal/, installed with the package) must not
# include a header of internal/, which is not installed. Every "fnrt/..."
# include names a file of src/fnrt/: src/ is the include root.
# Prints each include that breaks a rule and exits 1 if there is one.
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,9s/^# \{0,1\}//p' "$0"
  exit 0
fi
cd "$(dirname "$0")/../src"

# The layer map's lines, without its comments: "layer below...".
declare -A below=()
everything="main"
while read -r layer rest; do
  below[$layer]=$rest
  everything+=" $layer"
done < <(grep -v '^#' fnrt/layers.txt | grep .)

allowed() {
  if [ -n "${below[$1]+set}" ]; then
    echo "${below[$1]} $1"
  else
    echo "$everything"  # main, the handler, the harness
  fi
}

status=0
while IFS= read -r file; do
  layer=main
  case $file in
    fnrt/*/*) layer=${file#fnrt/} layer=${layer%%/*} ;;
  esac
  if [ "$layer" != main ] && [ -z "${below[$layer]+set}" ]; then
    echo "$file is in src/fnrt/$layer/, a layer that src/fnrt/layers.txt does not name"
    status=1
    continue
  fi
  ok=" $(allowed "$layer") "
  while IFS= read -r included; do
    case $included in
      fnrt/*)
        [ -f "$included" ] || { echo "$file includes $included, which is not in src/"; status=1; }
        included=${included#fnrt/}
        ;;
      *) continue ;;  # the program's own header (handler.h)
    esac
    case $file:$included in
      */internal/*:* | *.cpp:*) ;;
      *:*/internal/*) echo "$file includes $included, a private header, but is installed"; status=1 ;;
    esac
    room=${included%%/*}
    # A header at the top (function.h) is main's, seen from main only.
    [ "$room" = "$included" ] && room=main
    case $ok in
      *" $room "*) ;;
      *) echo "$file includes $included, a layer above $layer"; status=1 ;;
    esac
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find . -name '*.h' -o -name '*.cpp' | sed 's#^\./##' | sort)
exit $status
