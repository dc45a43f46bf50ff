#!/usr/bin/env bash
# Starts a function executable as run.sh does, once it is built:
#
#   scripts/start_function.sh <executable>
#
# on PORT (9001 when unset or empty; 0 lets the system choose). It says on
# standard error where the function will listen and how to stop it, then
# becomes the function (exec), so the process id it names is the function's.
# With PORT=0 it also names the port the function took, once the function
# listens: found from outside, in /proc, for the function itself writes
# nothing on a good start.
set -euo pipefail
case ${1:-} in
  -h | --help)
    sed -n '2,11s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
  "")
    echo "start_function.sh: give the function's executable (--help tells more)" >&2
    exit 2
    ;;
esac
executable=$1
port=${PORT:-9001}

# listening_port <pid>: the TCP port the process listens on, if any: a
# socket of its own descriptors whose line in /proc/<pid>/net/tcp is in the
# listening state (0A).
listening_port() {
  local pid=$1 fd link inodes=" "
  for fd in /proc/"$pid"/fd/*; do
    link=$(readlink "$fd" 2>/dev/null) || continue
    [[ $link == socket:\[*\] ]] && inodes+="${link//[^0-9]/} "
  done
  awk -v inodes="$inodes" '$4 == "0A" && index(inodes, " " $10 " ") { split($2, local, ":"); print local[2]; exit }' \
    /proc/"$pid"/net/tcp 2>/dev/null
}

# name_port <pid>: waits until the process listens, then names its port;
# says nothing if it ends first.
name_port() {
  local pid=$1 hex
  while kill -0 "$pid" 2>/dev/null; do
    hex=$(listening_port "$pid")
    if [ -n "$hex" ]; then
      echo "run.sh: $executable listens on localhost:$((16#$hex))" >&2
      return
    fi
    sleep 0.02
  done
}

export _LAMBDA_SERVER_PORT=$port
if [ "$port" = 0 ]; then
  echo "run.sh: starting $executable on a port the system chooses as process $$" \
    "(Ctrl-C or kill $$ stops it)" >&2
  # In a subshell that ends at once, so that the watcher is nobody's child
  # once this process has become the function.
  (name_port $$ &)
else
  echo "run.sh: starting $executable on localhost:$port as process $$ (Ctrl-C or kill $$ stops it)" >&2
fi
exec "$executable"
