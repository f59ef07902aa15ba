#!/bin/sh
# `run.sh COLUMN CASE`: the awkward host's CASE under the layers of COLUMN
# (tests/hosts/CMakeLists.txt), in a folder of its own, then the checks of the
# layers' own files. From the environment: WORK, HOST, EMULATOR (empty:
# native), SIM and TRACE (the preloaded libraries; unset: linked into HOST),
# REPLAY (tarvish-replay).
set -u
column=$1 case=$2
work=$WORK/$case.$column
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1

# host CASE [VAR=VALUE...]: the host with those settings, natively or under the emulator.
host() {
    c=$1; shift
    if [ -z "${EMULATOR:-}" ]; then
        env "$@" "$HOST" "$c" "$work"
    else
        set -- $(for v in "$@" TARVISH_HOSTS_EMULATED=1; do printf -- '-E %s ' "$v"; done)
        $EMULATOR "$@" "$HOST" "$c" "$work"
    fi
}
sim=${SIM:+LD_PRELOAD=$SIM}
both="LD_PRELOAD=${TRACE:-}:${SIM:-}"

# A state file made beforehand, but where the row is the simulator making
# its own (missing-state).
case $column.$case in
*.missing-state) ;;
sim-state.* | trace-over-sim.* | recorder.*) printf '{"format": "tarvish-sim-state", "version": 1}\n' > onu.json ;;
esac

case $column in
sim) host "$case" $sim >host.out 2>host.err ;;
sim-state) host "$case" $sim TARVISH_SIM_STATE="$work/onu.json" >host.out 2>host.err ;;
trace-over-sim) host "$case" "$both" TARVISH_SIM_STATE="$work/onu.json" TARVISH_TRACE_FILE="$work/trace.log" >host.out 2>host.err ;;
recorder) host "$case" "$both" TARVISH_SIM_STATE="$work/onu.json" TARVISH_RECORD_FILE="$work/rec.jsonl" >host.out 2>host.err ;;
replay | replay-then-sim)
    # The recording: the case's own, or one open (the case then runs past its end).
    from=$case then=
    [ "$column" = replay-then-sim ] && from=open-only then=--then=sim
    [ "$column.$case" = replay.stderr-pipes ] && from=open-only
    mkdir made && (cd made && host "$from" "$both" TARVISH_RECORD_FILE="$work/rec.jsonl" >made.out 2>&1) ||
        { cat made/made.out; echo "FAIL: the recording could not be made"; exit 1; }
    "$REPLAY" $then rec.jsonl -- "$HOST" "$case" "$work" >host.out 2>host.err ;;
*) echo "no column $column"; exit 1 ;;
esac
status=$?
cat host.out host.err
# A replay that ran past a recording of one open on purpose ends 4 (docs/recording.md).
[ "$column.$case.$status" = replay.stderr-pipes.4 ] && status=0
[ "$status" -eq 0 ] || { echo "FAIL: the host's status $status"; exit 1; }
grep -q '^ok ' host.out || { echo "FAIL: the host checked nothing"; exit 1; }
grep -q '^FAIL ' host.out && { echo "FAIL: a check failed"; exit 1; }

fail() { echo "FAIL: $*"; exit 1; }
# The layers' own files, after the host did its worst.
case $column.$case in
sim-state.close-*)
    grep -q '"report": 7' onu.json || fail "the set after the close is not in the state file" ;;
trace-over-sim.close-*)
    [ "$(grep -c 'cmd=EPON_CMD_REPORT' trace.log)" -eq 2 ] || fail "the exchanges after the close are not in the trace's file" ;;
trace-over-sim.own-file-reopened)
    # Four exchanges after the host took the file's number: all four lines, none over another.
    [ "$(grep -c 'cmd=EPON_CMD_LLID' trace.log)" -eq 5 ] || fail "lines lost or overwritten: $(grep -c 'cmd=EPON_CMD_LLID' trace.log) of 5" ;;
recorder.own-file-reopened)
    head -n 1 rec.jsonl | grep -q '"format":"tarvish-recording"' || fail "the recording's header was overwritten"
    [ "$(grep -c '"event":"ioctl"' rec.jsonl)" -eq 5 ] || fail "exchanges missing from the recording" ;;
trace-over-sim.vfork-close)
    # The host's own close of its descriptor at the end, and no other.
    [ "$(grep -c 'close fd=' trace.log)" -eq 1 ] || fail "a vfork child's close traced as its parent's: $(grep 'close fd=' trace.log | head -n 1)" ;;
recorder.vfork-close)
    [ "$(grep -c '"event":"ioctl"' rec.jsonl)" -eq 5 ] || fail "the recording stopped after the vfork child's closes" ;;
sim-state.missing-state)
    grep -q '"format": "tarvish-sim-state"' onu.json || fail "the state file made holds no defaults" ;;
esac
echo "passed: $case under $column"
