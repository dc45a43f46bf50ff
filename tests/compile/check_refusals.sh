#!/usr/bin/env bash
# Compiles refused_handlers.cpp once per refused shape and checks that each
# fails with its own message, and that the accepted shapes compile.
#   check_refusals.sh <compiler> <include dir> <source>
set -uo pipefail
compiler=$1 include=$2 source=$3
messages=(
  ""
  "a handler is a function, a function pointer or an object with exactly one operator() that is not a template"
  "a handler is called by many invocations at once, so its operator() must be const (a lambda must not be mutable)"
  "a handler takes (), (const fnrt::Context&), (event) or (const fnrt::Context&, event), in this order"
  "the event type is not described by FN_RECORD"
  "the event type is not described by FN_RECORD"
  "the event is taken raw, as std::string_view"
  "the result type is not described by FN_RECORD"
  "a handler returns V, fnrt::Error, std::pair<V, fnrt::Error> or std::tuple<V, fnrt::Error>, by value"
  "the event is taken raw, as std::string_view, std::span<const std::uint8_t> or const std::vector<std::uint8_t>&, or typed, as E or const E& (not E&, not a pointer) for a default-constructible E the JSON reader decodes into: a record described by FN_RECORD, std::vector, std::array, std::map or std::unordered_map with std::string keys, std::optional, std::string, a number, bool, fnrt::RawJson; the context is taken as const fnrt::Context&"
  "a handler started with an init step takes what the init step gives first, as const S&"
  "fnrt json: two members of a record have one JSON key"
)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
compile() {  # <case> : writes the diagnostics to $work/<case>.log, exit status to $work/<case>.status
  "$compiler" -std=c++20 -fsyntax-only -DFMT_HEADER_ONLY=1 -I"$include" -DREFUSED="$1" "$source" \
    > "$work/$1.log" 2>&1
  echo $? > "$work/$1.status"
}
# What the compiler must say: "fnrt handler: " and the message, unless the
# message names its own prefix.
message_of() {
  if [[ ${messages[$1]} == fnrt* ]]; then echo "${messages[$1]}"; else echo "fnrt handler: ${messages[$1]}"; fi
}
for i in "${!messages[@]}"; do compile "$i" & done
wait
status=0
for i in "${!messages[@]}"; do
  if [ "$i" = 0 ]; then
    [ "$(cat "$work/0.status")" = 0 ] || { echo "the accepted shapes do not compile:"; head -30 "$work/0.log"; status=1; }
    continue
  fi
  if [ "$(cat "$work/$i.status")" = 0 ]; then
    echo "case $i compiled, but must be refused"; status=1
  elif ! grep -qF "$(message_of "$i")" "$work/$i.log"; then
    echo "case $i is refused without its message \"${messages[$i]}\":"; grep -m3 "error" "$work/$i.log"; status=1
  fi
done
[ $status = 0 ] && echo "${#messages[@]} cases as expected"
exit $status
