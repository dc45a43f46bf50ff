#!/usr/bin/env bash
# What the HTTP front of fninvoke serve costs: wrk -c 64 -d 10s -s post.lua
# against fninvoke serve on hello-function, and against fnbench-http-hello,
# the same HTTP library with the same thread pool and keep-alive settings
# answering "Hello World" itself. Prints calls/s, p99 and the CPU time of
# the servers per request (fninvoke serve and the function together), and
# what the front adds per request.
#
#   bench/http_front.sh [BUILD_DIR] [SECONDS]     (defaults: build, 10)
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,9s/^# \{0,1\}//p' "$0"
  exit 0
fi
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
command -v wrk >/dev/null || { echo "http_front.sh: wrk is not installed (scripts/deps.sh installs it)" >&2; exit 1; }
scratch=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

# User and system CPU ticks of the processes given.
cpu_ticks() {
  local total=0 pid fields
  for pid in "$@"; do
    # The fields after the command's closing parenthesis; utime and stime are
    # the 12th and 13th of them.
    fields=$(sed 's/^.*) //' "/proc/$pid/stat")
    total=$((total + $(echo "$fields" | awk '{print $12 + $13}')))
  done
  echo "$total"
}

# measure NAME COMMAND...: starts the server, runs wrk, prints one line
# "NAME calls_per_s p99_ms cpu_us_per_call children_cpu_us_per_call".
measure() {
  local name=$1
  shift
  "$@" 2>"$scratch/$name.err" &
  server_pid=$!
  local url=""
  for _ in $(seq 200); do
    url=$(head -1 "$scratch/$name.err")
    [ -n "$url" ] && break
    sleep 0.05
  done
  [ -n "$url" ] || { echo "http_front.sh: $name did not start: $(cat "$scratch/$name.err")" >&2; exit 1; }
  # The server and whatever it started (fninvoke serve's function).
  local pids=("$server_pid")
  for child in $(cat /proc/"$server_pid"/task/*/children); do pids+=("$child"); done
  # A short warm-up, so that the first connections and threads are made.
  wrk -c 64 -d 1s -s bench/post.lua "$url" >/dev/null
  local before after children_before children_after
  before=$(cpu_ticks "${pids[@]}")
  children_before=$(cpu_ticks "${pids[@]:1}")
  wrk -c 64 -d "${seconds}s" -s bench/post.lua --latency "$url" >"$scratch/$name.wrk"
  after=$(cpu_ticks "${pids[@]}")
  children_after=$(cpu_ticks "${pids[@]:1}")
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  if grep -q "Non-2xx" "$scratch/$name.wrk"; then
    echo "http_front.sh: $name answered with errors:" >&2
    cat "$scratch/$name.wrk" >&2
    exit 1
  fi
  local tick
  tick=$(getconf CLK_TCK)
  awk -v name="$name" -v cpu=$((after - before)) -v children=$((children_after - children_before)) -v tick="$tick" '
    function ms(text) {
      if (text ~ /us$/) return substr(text, 1, length(text) - 2) / 1000
      if (text ~ /ms$/) return substr(text, 1, length(text) - 2) + 0
      if (text ~ /s$/) return substr(text, 1, length(text) - 1) * 1000
      return text
    }
    / requests in / { requests = $1 }
    /^Requests\/sec:/ { rate = $2 }
    $1 == "99%" { p99 = ms($2) }
    END {
      per_call = requests > 0 ? 1e6 / tick / requests : 0
      printf "%s %.0f %.3f %.2f %.2f\n", name, rate, p99, cpu * per_call, children * per_call
    }
  ' "$scratch/$name.wrk"
}

front=$(measure front "$build/fninvoke" serve --quiet -- "$build/hello-function")
plain=$(measure plain "$build/fnbench-http-hello")
read -r _ front_rate front_p99 front_cpu function_cpu <<<"$front"
read -r _ plain_rate plain_p99 plain_cpu _ <<<"$plain"
echo "HTTP front, wrk -c 64 -d ${seconds}s -s bench/post.lua (POST /invoke, keep-alive):"
printf '| Server | calls/s | p99 | server CPU per call |\n|---|---|---|---|\n'
printf '| fninvoke serve + hello-function | %s | %s ms | %s us (the function: %s us) |\n' "$front_rate" "$front_p99" \
  "$front_cpu" "$function_cpu"
printf '| fnbench-http-hello (same library and settings) | %s | %s ms | %s us |\n' "$plain_rate" "$plain_p99" "$plain_cpu"
awk -v fr="$front_rate" -v pr="$plain_rate" -v fc="$front_cpu" -v pc="$plain_cpu" 'BEGIN {
  printf "the front: %.2fx the calls/s of the plain server; %.1f us more wall time and %.1f us more CPU per call\n",
    fr / pr, 1e6 / fr - 1e6 / pr, fc - pc
  print "(on top of the same HTTP serving, each request is checked as JSON, encoded as a call and sent to the"
  print "function over loopback; the function reads, answers and writes it; a reader thread of serve wakes, reads"
  print "the reply and wakes the HTTP thread waiting for it: a second TCP round trip and three more thread wake-ups)"
}'
