#!/bin/sh
# `run.sh WRAPPER CASE`: the awkward host's CASE under WRAPPER, in a folder
# of its own. From the environment: WORK, STAGE (the staged tree), HOST.
set -u
wrapper=$1 case=$2
work=$WORK/$case.$wrapper
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
sim=$STAGE/bin/tarvish-sim trace=$STAGE/bin/tarvish-trace
case $wrapper in
sim) "$sim" -- "$HOST" "$case" "$work" >host.out 2>host.err ;;
sim-state) "$sim" --state=onu.json -- "$HOST" "$case" "$work" >host.out 2>host.err ;;
trace-over-sim) "$sim" -- "$trace" --output=trace.log -- "$HOST" "$case" "$work" >host.out 2>host.err ;;
*) echo "no wrapper $wrapper"; exit 1 ;;
esac
status=$?
cat host.out host.err
[ "$status" -eq 0 ] || { echo "FAIL: the host's status $status"; exit 1; }
grep -q '^ok ' host.out || { echo "FAIL: the host checked nothing"; exit 1; }
# The layers' own files, written after the host closed every descriptor and
# took the numbers back for its own files.
case $wrapper.$case in
sim-state.close-*)
    grep -q '"report": 7' onu.json || { echo "FAIL: the set after the close is not in the state file"; exit 1; } ;;
trace-over-sim.close-*)
    [ "$(grep -c 'cmd=EPON_CMD_REPORT' trace.log)" -eq 2 ] ||
        { echo "FAIL: the exchanges after the close are not in the trace's file"; exit 1; } ;;
esac
echo "passed: $case under $wrapper"
