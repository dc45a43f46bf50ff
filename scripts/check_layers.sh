#!/usr/bin/env bash
# Checks that every file under src/ includes only headers of its own layer or
# of the layers below it, as the folders under src/fnrt/ say: base at the
# ground; valuestream, json and fault on it; rpc and invocation above; server
# and main (src/fnrt/*.h, the program in src/) on top.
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

allowed() {
  case $1 in
    base) echo "base" ;;
    valuestream | json | fault) echo "base $1" ;;
    rpc) echo "base valuestream rpc" ;;
    invocation) echo "base json fault invocation" ;;
    server) echo "base valuestream json fault rpc invocation server" ;;
    *) echo "base valuestream json fault rpc invocation server main" ;;  # main, the handler, the harness
  esac
}

status=0
while IFS= read -r file; do
  layer=main
  case $file in
    fnrt/*/*) layer=${file#fnrt/} layer=${layer%%/*} ;;
  esac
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
