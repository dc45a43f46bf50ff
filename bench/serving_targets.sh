#!/usr/bin/env bash
# serving_targets.sh: the serving core's targets, measured side by side with
# the outside reference servers (rawlimit, batchlimit) of the perf tools,
# every workload in rounds through their compare.sh. Prints every round,
# then the minimum, median and maximum of each ratio, then each target met
# or not.
#
#   bench/serving_targets.sh [--perf DIR] [--rounds K] [--seconds S]
#                            [--allowance-ms MS] [BUILD_DIR]
#
# --perf DIR       the perf tools (default: ../shared/perf beside the repo);
#                  copied to a scratch folder and built there, never into
#                  this tree
# --rounds K       rounds per workload (default: 10)
# --seconds S      measured seconds per run (default: 5)
# --allowance-ms   what a start-up must do that rawlimit's does not
#                  (resolving localhost, reading the backlog setting), added
#                  to the cold start target (default: 0.094)
# --busy-reference EXE  a function built from an earlier commit, run in
#                  turn with this build's in the busy workload for the
#                  calls/s ratio (without it the ratio has no figure)
# --only-busy      the busy workload alone (no perf tools needed)
# BUILD_DIR        where hello-function is (default: build)
#
# Workloads: 64x4 against rawlimit, against batchlimit as a thread per
# connection and as one epoll loop per CPU; 64x4 with the servers on CPUs
# 0,1 and the load generator on the others; 1x1, and its system calls per
# call (perf stat, when it may count them); the 64x4 rounds against
# rawlimit read again for steadiness (compare.sh keeps each server in one
# process for all its rounds), with the function's thread count sampled
# while it idles between rounds; cold start; busy: 192 connections that
# never let their socket empty (fnbusyprobe) with fresh Pings every 50 ms,
# the function on 4 CPUs (so 128 threads in calls) and on all CPUs, in
# rounds alternating with the busy reference. Beside the workloads, the
# size of the deployable archive (BUILD_DIR/hello-function.zip, made by the
# zip target; no figure without it).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
perf=$repo/../shared/perf
rounds=10
seconds=5
allowance_ms=0.094
# The cold start's target: at most this times rawlimit's, plus the allowance.
cold_factor=1.1
build=build
busy_reference=
only_busy=
usage() {
  echo "usage: serving_targets.sh [--perf DIR] [--rounds K] [--seconds S] [--allowance-ms MS]" \
    "[--busy-reference EXE] [--only-busy] [BUILD_DIR]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --perf) [ $# -ge 2 ] || usage; perf=$2; shift 2 ;;
    --rounds) [ $# -ge 2 ] || usage; rounds=$2; shift 2 ;;
    --seconds) [ $# -ge 2 ] || usage; seconds=$2; shift 2 ;;
    --allowance-ms) [ $# -ge 2 ] || usage; allowance_ms=$2; shift 2 ;;
    --busy-reference) [ $# -ge 2 ] || usage; busy_reference=$2; shift 2 ;;
    --only-busy) only_busy=1; shift ;;
    -h | --help) sed -n '2,35p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) usage ;;
    *) build=$1; shift ;;
  esac
done
case $rounds in '' | *[!0-9]* | 0) usage ;; esac
function_binary=$(cd "$build" 2>/dev/null && pwd)/hello-function
[ -x "$function_binary" ] || { echo "serving_targets.sh: no $build/hello-function; build first" >&2; exit 2; }
busy_probe=$(dirname "$function_binary")/fnbusyprobe
[ -x "$busy_probe" ] || { echo "serving_targets.sh: no $build/fnbusyprobe; build first" >&2; exit 2; }
[ -z "$busy_reference" ] || [ -x "$busy_reference" ] ||
  { echo "serving_targets.sh: the busy reference $busy_reference is not an executable" >&2; exit 2; }

field() { sed -n "s/.*\"$2\":\([^,}]*\).*/\1/p" <<<"$1" | head -n1; }
# The minimum, median and maximum of the numbers on standard input.
spread() {
  grep -v -e '^null$' -e '^$' | sort -g |
    awk '{ v[NR] = $1 } END { if (!NR) { print "null null null"; exit }
           m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
           printf "%.3f %.3f %.3f\n", v[1], m, v[NR] }'
}
median() { spread | cut -d' ' -f2; }
verdict() {  # verdict NAME VALUE OP BOUND
  local met
  met=$(awk -v x="$2" -v b="$4" -v op="$3" 'BEGIN { if (x == "null") print "no figure";
        else if ((op == "<=" && x + 0 <= b + 0) || (op == ">=" && x + 0 >= b + 0)) print "met"; else print "not met" }')
  printf '  target %-58s %s %s %s: %s\n' "$1" "$2" "$3" "$4" "$met"
  results+=("$met")
}
results=()

# busy CPUS_LABEL PROBE_ARGS...: rounds of fnbusyprobe, this build and the
# busy reference in turn (which goes first alternates), printing each run;
# leaves the rounds' figures in busy_p50, busy_p99, busy_gap, busy_silent
# and busy_ratio.
busy() {
  local label=$1 i out ref first
  shift
  echo
  echo "== busy: 192 connections that never let their socket empty, $label ($rounds rounds; load: $(uptime | sed 's/.*load average: //'))"
  busy_p50=() busy_p99=() busy_gap=() busy_silent=() busy_ratio=()
  for ((i = 1; i <= rounds; i++)); do
    out='' ref=''
    for first in function reference; do
      if [ $((i % 2)) -eq 0 ]; then first=$([ "$first" = function ] && echo reference || echo function); fi
      if [ "$first" = function ]; then
        out=$("$busy_probe" "$function_binary" --seconds "$seconds" "$@" 2>/dev/null)
        printf '  round %2d  function   %s\n' "$i" "$out"
      elif [ -n "$busy_reference" ]; then
        ref=$("$busy_probe" "$busy_reference" --seconds "$seconds" "$@" 2>/dev/null)
        printf '  round %2d  reference  %s\n' "$i" "$ref"
      fi
    done
    busy_p50+=("$(field "$out" fresh_p50_ms)") busy_p99+=("$(field "$out" fresh_p99_ms)")
    busy_gap+=("$(field "$out" busy_longest_gap_ms)") busy_silent+=("$(field "$out" busy_silent_over_500ms)")
    busy_ratio+=("$(awk -v a="$(field "$out" calls_per_s)" -v b="$(field "$ref" calls_per_s)" \
      'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "null"; else printf "%.3f", a / b }')")
  done
  local what values
  for what in p50 p99 gap silent ratio; do
    values="busy_${what}[@]"
    read -r lo mid hi < <(printf '%s\n' "${!values}" | spread)
    printf '  %-8s min %s  median %s  max %s\n' "$what" "$lo" "$mid" "$hi"
  done
}
# The busy workload's targets, from the rounds' medians, for CPUS_LABEL.
busy_verdicts() {
  local label=$1
  verdict "busy ($label): fresh Ping median, ms" "$(printf '%s\n' "${busy_p50[@]}" | median)" "<=" 10
  verdict "busy ($label): fresh Ping p99, ms" "$(printf '%s\n' "${busy_p99[@]}" | median)" "<=" 50
  verdict "busy ($label): longest silence of a connection, ms" "$(printf '%s\n' "${busy_gap[@]}" | median)" "<=" 500
  verdict "busy ($label): calls/s vs the busy reference" "$(printf '%s\n' "${busy_ratio[@]}" | median)" ">=" 0.9
}
run_busy() {
  busy "on 4 CPUs" --cpus 4
  busy4=("${busy_p50[*]}" "${busy_p99[*]}" "${busy_gap[*]}" "${busy_ratio[*]}")
  busy "on all CPUs"
}
# The figures of run_busy's first section back in the busy_* arrays.
restore_busy4() {
  read -r -a busy_p50 <<<"${busy4[0]}"
  read -r -a busy_p99 <<<"${busy4[1]}"
  read -r -a busy_gap <<<"${busy4[2]}"
  read -r -a busy_ratio <<<"${busy4[3]}"
}
busy_targets() {
  local p50_all=("${busy_p50[@]}") p99_all=("${busy_p99[@]}") gap_all=("${busy_gap[@]}") ratio_all=("${busy_ratio[@]}")
  restore_busy4
  busy_verdicts "4 CPUs"
  busy_p50=("${p50_all[@]}") busy_p99=("${p99_all[@]}") busy_gap=("${gap_all[@]}") busy_ratio=("${ratio_all[@]}")
  busy_verdicts "all CPUs"
}

if [ -n "$only_busy" ]; then
  echo "function: $function_binary; busy reference: ${busy_reference:-none}; $(nproc) CPUs; $seconds s per run"
  run_busy
  echo
  echo "== targets (medians over the rounds)"
  busy_targets
  met=$(printf '%s\n' "${results[@]}" | grep -c '^met$')
  echo
  echo "$met of ${#results[@]} targets met"
  exit 0
fi
[ -f "$perf/compare.sh" ] || { echo "serving_targets.sh: no perf tools in $perf (give --perf DIR)" >&2; exit 2; }

scratch=$(mktemp -d)
monitor=
cleanup() {
  [ -n "$monitor" ] && kill "$monitor" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
cp -r "$perf/." "$scratch/"
make -s -C "$scratch" -j "$(nproc)" >"$scratch/build.log" 2>&1 ||
  { cat "$scratch/build.log" >&2; echo "serving_targets.sh: building the perf tools failed" >&2; exit 1; }
cpus=$(nproc)


# compare NAME COMPARE_ARGS... -- LOADGEN_ARGS...: runs compare.sh with the
# function as A, prints every round and the spread of each ratio; the
# rounds' ratios are left in round_calls, round_p50, round_p99, round_cpu.
compare() {
  local name=$1 out line
  shift
  echo
  echo "== $name ($rounds rounds)"
  out=$("$scratch/compare.sh" --a "$function_wrapper" --rounds "$rounds" "$@" 2>/dev/null)
  round_calls=() round_p50=() round_p99=() round_cpu=()
  while IFS= read -r line; do
    case $line in
      '{"round":'*)
        round_calls+=("$(field "$line" ratio_calls_per_s)") round_p50+=("$(field "$line" ratio_p50)")
        round_p99+=("$(field "$line" ratio_p99)") round_cpu+=("$(field "$line" ratio_server_cpu_per_call)")
        a_part=${line#*\"a\":} b_part=${line#*\"b\":}
        a_part=${a_part%%\"b\":*}
        printf '  round %2s  calls/s %s vs %s  ratio calls/s %s  p50 %s  p99 %s  server CPU/call %s\n' \
          "$(field "$line" round)" "$(field "$a_part" calls_per_s)" "$(field "$b_part" calls_per_s)" \
          "${round_calls[-1]}" "${round_p50[-1]}" "${round_p99[-1]}" "${round_cpu[-1]}"
        ;;
    esac
  done <<<"$out"
  [ ${#round_calls[@]} -gt 0 ] || { echo "  no rounds: compare.sh printed: $out"; return; }
  local what values
  for what in calls p50 p99 cpu; do
    values="round_${what}[@]"
    read -r lo mid hi < <(printf '%s\n' "${!values}" | spread)
    printf '  ratio %-8s min %s  median %s  max %s\n' "$what" "$lo" "$mid" "$hi"
  done
}

# The function runs under a wrapper that notes its PID (exec keeps it), so
# that its threads and CPU time can be sampled from outside.
pid_file=$scratch/function.pid
function_wrapper=$scratch/function.sh
printf '#!/bin/sh\necho $$ > %s\nexec %s\n' "$pid_file" "$function_binary" >"$function_wrapper"
chmod +x "$function_wrapper"
# Samples the function's thread count and CPU ticks every 100 ms, once it
# has started, into $1 ("threads ticks" a line).
sample_function() {
  local samples=$1 pid
  rm -f "$pid_file"
  (
    while [ ! -s "$pid_file" ]; do sleep 0.05; done
    pid=$(cat "$pid_file")
    while [ -r "/proc/$pid/status" ]; do
      echo "$(sed -n 's/^Threads:\s*//p' "/proc/$pid/status") $(sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')"
      sleep 0.1
    done
  ) >"$samples" 2>/dev/null &
  monitor=$!
}

echo "function: $function_binary; references built from $perf; $cpus CPUs; $seconds s per run"

# Idle threads: once started, and again 1.5 s after a few calls on one
# connection that then closed.
port=$("$scratch/loadgen" --free-port)
_LAMBDA_SERVER_PORT=$port "$function_binary" 2>/dev/null &
idle_pid=$!
sleep 0.5
threads_started=$(sed -n 's/^Threads:\s*//p' "/proc/$idle_pid/status")
"$scratch/loadgen" --port "$port" --conns 1 --depth 1 --calls 100 --connect-timeout-ms 10000 >/dev/null
sleep 1.5
idle_threads=$(sed -n 's/^Threads:\s*//p' "/proc/$idle_pid/status")
kill "$idle_pid"
wait "$idle_pid" 2>/dev/null
echo "idle threads: $threads_started once started, $idle_threads after a connection's calls"
loadgen_64x4=(--conns 64 --depth 4 --seconds "$seconds" --warmup-calls 6400)

sample_function "$scratch/steady.samples"
compare "64x4 against rawlimit" --b "$scratch/rawlimit" -- "${loadgen_64x4[@]}"
kill "$monitor" 2>/dev/null
monitor=
calls_64x4=("${round_calls[@]}") p99_64x4=("${round_p99[@]}") cpu_64x4=("${round_cpu[@]}")

compare "64x4 against batchlimit, a thread per connection" --b "$scratch/batchlimit" -- "${loadgen_64x4[@]}"
batch_threads=$(printf '%s\n' "${round_calls[@]}" | median)
compare "64x4 against batchlimit --loops $cpus" --b "$scratch/batchlimit --loops $cpus" -- "${loadgen_64x4[@]}"
batch_loops=$(printf '%s\n' "${round_calls[@]}" | median)

if [ "$cpus" -gt 2 ]; then
  compare "64x4, servers on CPUs 0,1, load generator on 2-$((cpus - 1))" --b "$scratch/rawlimit" \
    --server-cpus 0,1 --loadgen-cpus "2-$((cpus - 1))" -- "${loadgen_64x4[@]}"
else
  compare "64x4, servers on CPUs 0,1" --b "$scratch/rawlimit" --server-cpus 0,1 -- "${loadgen_64x4[@]}"
fi
calls_2cpu=$(printf '%s\n' "${round_calls[@]}" | median)

compare "1x1 against rawlimit" --b "$scratch/rawlimit" -- --conns 1 --depth 1 --seconds "$seconds" --warmup-calls 2000
p50_1x1=$(printf '%s\n' "${round_p50[@]}" | median)
p99_1x1=$(printf '%s\n' "${round_p99[@]}" | median)
cpu_1x1=$(printf '%s\n' "${round_cpu[@]}" | median)

# System calls per call at 1x1: perf counts those of the server's threads
# over a known number of calls from one connection calling in turn, each
# server fresh and warmed first; null without a perf that may count them.
syscalls_per_call() {  # syscalls_per_call SERVER: "SYSCALLS CONTEXT_SWITCHES" a call, or "null null"
  local port pid perf_pid out calls counts
  port=$("$scratch/loadgen" --free-port)
  _LAMBDA_SERVER_PORT=$port "$1" >/dev/null 2>&1 &
  pid=$!
  "$scratch/loadgen" --port "$port" --conns 1 --depth 1 --calls 2000 --connect-timeout-ms 10000 >/dev/null
  perf stat -x, -e raw_syscalls:sys_enter,context-switches -p "$pid" -o "$scratch/syscalls.csv" 2>/dev/null &
  perf_pid=$!
  sleep 0.5  # paces the load: perf has no sign that it has attached
  out=$("$scratch/loadgen" --port "$port" --conns 1 --depth 1 --calls 40000 2>/dev/null)
  kill -INT "$perf_pid" 2>/dev/null
  wait "$perf_pid" 2>/dev/null
  kill "$pid"
  wait "$pid" 2>/dev/null
  calls=$(field "$out" calls)
  counts=$(awk -F, '$3 == "raw_syscalls:sys_enter" { s = $1 } $3 == "context-switches" { c = $1 }
    END { print s, c }' "$scratch/syscalls.csv" 2>/dev/null)
  awk -v n="${calls:-0}" -v s="${counts% *}" -v c="${counts#* }" 'BEGIN {
    if (n + 0 == 0 || s !~ /^[0-9]+$/ || c !~ /^[0-9]+$/) print "null null"; else printf "%.3f %.3f\n", s / n, c / n }'
}
echo
echo "== 1x1 system calls and context switches per call, 40,000 calls (load: $(uptime | sed 's/.*load average: //'))"
read -r syscalls_1x1 switches_1x1 < <(syscalls_per_call "$function_binary")
read -r syscalls_raw switches_raw < <(syscalls_per_call "$scratch/rawlimit")
echo "  function: $syscalls_1x1 system calls, $switches_1x1 context switches; rawlimit: $syscalls_raw, $switches_raw"

# Steady: the 64x4 rounds against rawlimit, all in one process each. Between
# its rounds the function idles while rawlimit runs: the thread count 1 s
# after each busy stretch ends, against the count before the first.
echo
echo "== steady: the 64x4 rounds against rawlimit, one process each"
first3=$(printf '%s\n' "${calls_64x4[@]:0:3}" | median)
last3=$(printf '%s\n' "${calls_64x4[@]: -3}" | median)
echo "  median ratio of rounds 1-3: $first3, of the last 3: $last3"
after_rounds=$(awk 'NR > 1 { busy[NR] = ($2 - last >= 5); } { t[NR] = $1; last = $2 }
  END { for (i = 2; i <= NR; i++) if (busy[i] && !busy[i + 1]) { j = i + 10 <= NR ? i + 10 : NR; printf "%s ", t[j] } }' \
  "$scratch/steady.samples")
echo "  threads idle: $idle_threads; 1 s after each busy stretch: ${after_rounds:-none seen}"
worst_after=$(tr " " "\n" <<<"$after_rounds" | grep . | sort -n | tail -n1)
threads_above_idle=null
[ -n "$worst_after" ] && [ -n "$idle_threads" ] && threads_above_idle=$((worst_after - idle_threads))

# Cold start: exec to the first Ping reply, each round 5 fresh starts of
# each, alternately.
echo
echo "== cold start ($rounds rounds of 5 starts each)"
cold_ratios=() cold_function=() cold_raw=() rss_function=() rss_raw=()
for ((i = 1; i <= rounds; i++)); do
  f=$("$scratch/coldstart" --cmd "$function_binary" --runs 5)
  r=$("$scratch/coldstart" --cmd "$scratch/rawlimit" --runs 5)
  fm=$(field "$f" exec_to_reply_us_median) rm_=$(field "$r" exec_to_reply_us_median)
  cold_function+=("$fm") cold_raw+=("$rm_")
  rss_function+=("$(field "$f" idle_rss_kib_median)") rss_raw+=("$(field "$r" idle_rss_kib_median)")
  cold_ratios+=("$(awk -v a="$fm" -v b="$rm_" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')")
  printf '  round %2d  function %s us  rawlimit %s us  ratio %s  idle RSS %s vs %s KiB\n' "$i" "$fm" "$rm_" \
    "${cold_ratios[-1]}" "${rss_function[-1]}" "${rss_raw[-1]}"
done
read -r lo mid hi < <(printf '%s\n' "${cold_ratios[@]}" | spread)
printf '  ratio    min %s  median %s  max %s\n' "$lo" "$mid" "$hi"
cold_f=$(printf '%s\n' "${cold_function[@]}" | median)
cold_r=$(printf '%s\n' "${cold_raw[@]}" | median)
cold_bound=$(awk -v r="$cold_r" -v f="$cold_factor" -v a="$allowance_ms" 'BEGIN { printf "%.1f", f * r + 1000 * a }')
rss_extra=$(awk -v f="$(printf '%s\n' "${rss_function[@]}" | median)" -v r="$(printf '%s\n' "${rss_raw[@]}" | median)" \
  'BEGIN { printf "%.0f", f - r }')

run_busy

echo
echo "== targets (medians over the rounds)"
verdict "64x4 calls/s vs rawlimit" "$(printf '%s\n' "${calls_64x4[@]}" | median)" ">=" 1.2
below=$(printf '%s\n' "${calls_64x4[@]}" | awk '$1 != "null" && $1 < 1.0' | wc -l)
verdict "64x4 rounds below 1.0x rawlimit" "$below" "<=" 1
verdict "64x4 server CPU per call vs rawlimit" "$(printf '%s\n' "${cpu_64x4[@]}" | median)" "<=" 0.8
verdict "64x4 p99 vs rawlimit" "$(printf '%s\n' "${p99_64x4[@]}" | median)" "<=" 1.5
best_batch=$(printf '%s\n%s\n' "$batch_threads" "$batch_loops" | sort -g | tail -n1)
verdict "64x4 calls/s vs batchlimit (the better of its two shapes)" "$best_batch" ">=" 0.75
verdict "64x4 on 2 server CPUs, calls/s vs rawlimit" "$calls_2cpu" ">=" 1.3
verdict "1x1 p50 vs rawlimit" "$p50_1x1" "<=" 1.02
verdict "1x1 p99 vs rawlimit" "$p99_1x1" "<=" 1.05
verdict "1x1 server CPU per call vs rawlimit" "$cpu_1x1" "<=" 1.05
verdict "1x1 system calls per call" "$syscalls_1x1" "<=" 2
drift=$(awk -v a="$first3" -v b="$last3" 'BEGIN { if (a == "null" || b == "null" || a + 0 == 0) print "null";
        else { d = (b - a) / a; printf "%.3f", (d < 0 ? -d : d) } }')
verdict "steady: last 3 rounds vs rounds 1-3, relative change" "$drift" "<=" 0.10
verdict "steady: threads 1 s after a round, above idle" "$threads_above_idle" "<=" 0
most_idle=$(printf '%s\n%s\n' "${threads_started:-null}" "${idle_threads:-null}" | sort -g | tail -n1)
verdict "idle threads (once started, after calls)" "$most_idle" "<=" 2
verdict "cold start, us (${cold_factor}x rawlimit + allowance)" "$cold_f" "<=" "$cold_bound"
verdict "idle RSS above rawlimit's, KiB" "$rss_extra" "<=" 1024
archive=$(dirname "$function_binary")/hello-function.zip
archive_bytes=$(stat -c %s "$archive" 2>/dev/null || echo null)
verdict "archive hello-function.zip, bytes (2 MiB)" "$archive_bytes" "<=" 2097152
busy_targets
met=$(printf '%s\n' "${results[@]}" | grep -c '^met$')
echo
echo "$met of ${#results[@]} targets met"
