#!/bin/sh
# The wrappers and the state file, process by process, as a caller's script
# uses them: `run_test.sh NAME`. Natively through tarvish-sim as installed
# (the build's staged tree); for a cross build by preloading the simulator
# under the emulator with the settings the wrapper would give.
#
# From the environment: WORK (scratch), PROBE and WATCH (test programs),
# SIMLIB (libtarvish-sim.so), EMULATOR (empty natively); natively also
# STAGE, LIBTARVISH (libtarvish.so.1), PYTHON, TRACE (1: the trace is built),
# BUSYBOX (where installed), CC, PKG_CONFIG and INSTALLED (this build installed,
# for the tests that need a whole tree).
set -u
name=$1
work=$WORK/$name
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
sim=${STAGE:-}/bin/tarvish-sim
trace=${STAGE:-}/bin/tarvish-trace
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# expect WHAT ACTUAL EXPECTED
expect() {
    [ "$2" = "$3" ] || fail "$1: got [$2], expected [$3]"
}

# expect_has WHAT TEXT PIECE
expect_has() {
    case $2 in
    *"$3"*) ;;
    *) fail "$1: [$2] lacks [$3]" ;;
    esac
}

lines() {
    if [ -s "$1" ]; then wc -l <"$1" | tr -d ' '; else echo 0; fi
}

# Every busybox applet, and nothing else, in ./busybox: a device's PATH.
applets() {
    mkdir -p busybox
    for applet in $("$BUSYBOX" --list); do
        [ -e "busybox/$applet" ] || ln -s "$BUSYBOX" "busybox/$applet"
    done
}

# The wrappers the script-only checks are run with: tarvish-trace, and
# busybox:tarvish-trace, the script run by busybox sh with busybox's
# applets alone on PATH (applets makes them).
trace_tools=
if [ "${TRACE:-0}" = 1 ]; then
    trace_tools=tarvish-trace
    [ -n "${BUSYBOX:-}" ] && trace_tools="$trace_tools busybox:tarvish-trace"
fi

# `set -- $(...)` cannot keep arguments whole: the words that run TOOL, with
# PATH_FIRST ahead of busybox's applets, are put before "$@" by `as_run`.
as_run() {
    run_tool=$1
    shift
    case $run_tool in
    busybox:*) set -- env PATH="${PATH_FIRST:+$PATH_FIRST:}$PWD/busybox" "$BUSYBOX" sh "$STAGE/bin/${run_tool#busybox:}" "$@" ;;
    *) set -- "$STAGE/bin/$run_tool" "$@" ;;
    esac
    $runner "$@"
}

# A program on the library, built by the test that needs it: link 0's LLID,
# and the LD_PRELOAD it ran with.
llid_program() {
    cat >"$1" <<'EOF'
#include <stdio.h>
#include <stdlib.h>
#include <tarvish.h>
int main(void)
{
    unsigned short llid = 0;
    int rc = eponStack_CtlGetLLID(0, &llid);
    const char *preload = getenv("LD_PRELOAD");
    printf("rc=%d llid=%u\npreload=%s\n", rc, llid, preload ? preload : "");
    return 0;
}
EOF
}

# A test program on the ONU kept in FILE.
on_state() {
    file=$1
    shift
    if [ -n "$EMULATOR" ]; then
        $EMULATOR -E LD_PRELOAD="$SIMLIB" -E TARVISH_SIM_STATE="$PWD/$file" "$@"
    else
        "$sim" --state="$file" -- "$@"
    fi
}

# A state file of a few keys: everything else takes the defaults.
header='"format": "tarvish-sim-state", "version": 1'
state_file() {
    printf '{ %s%s }\n' "$header" "${2:+, $2}" >"$1"
}

# A file as the wrapper prepares it: created by the wrapper natively; the
# simulator preloaded directly expects one.
prepared() {
    if [ -n "$EMULATOR" ]; then state_file "$1"; else "$sim" --state="$1" -- true; fi
}

# A test program with one fault: the wrapper's OPTION, or the simulator's SETTING.
faulted() {
    option=$1 setting=$2
    shift 2
    if [ -n "$EMULATOR" ]; then
        $EMULATOR -E LD_PRELOAD="$SIMLIB" -E "$setting" "$@"
    else
        "$sim" "$option" -- "$@"
    fi
}

case $name in
state_across_processes)
    prepared onu.json
    expect "set in one process" "$(on_state onu.json "$PROBE" reg-set 0x1ab0 0xdeadbeef)" "rc=0"
    expect "read in the next" "$(on_state onu.json "$PROBE" reg-get 0x1ab0)" "rc=0 value=0xdeadbeef"
    expect_has "the file" "$(cat onu.json)" '"0x1ab0": 3735928559'
    # An ONU prepared by writing the file: link 3 registered, the rest as shipped.
    state_file written.json '"links": { "3": { "llid": 66, "registered": true } }'
    expect "a written link" "$(on_state written.json "$PROBE" llid 3)" "rc=0 llid=0x0042"
    expect "a default link" "$(on_state written.json "$PROBE" llid 0)" "rc=0 llid=0x0001"
    ;;

state_within_one_wrapper)
    mkdir tmp
    export TMPDIR=$PWD/tmp
    out=$("$sim" -- sh -c "'$PROBE' reg-set 0x1000 7 && '$PROBE' reg-get 0x1000")
    expect "one ONU for a script's commands" "$out" "rc=0
rc=0 value=0x00000007"
    expect "the next wrapper's ONU is fresh" "$("$sim" -- "$PROBE" reg-get 0x1000)" "rc=0 value=0x00000000"
    "$sim" -- sh -c 'kill -KILL $$'
    expect "a killed program's status" $? 137
    expect "private state left behind" "$(ls -A tmp)" ""
    # A termination sent to the wrapper reaches the program; the wrapper still cleans up.
    "$sim" -- sleep 30 &
    wrapper=$!
    for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
        [ -n "$(ls -A tmp)" ] && break
        sleep 0.1
    done
    sleep 0.2
    kill -TERM "$wrapper"
    wait "$wrapper"
    expect "a terminated wrapper's status" $? 143
    expect "private state left after a termination" "$(ls -A tmp)" ""
    ;;

concurrent_updates)
    # Two writers, each adding 200 registers of its own through one file,
    # while a reader checks every version of the file it sees.
    prepared onu.json
    $EMULATOR "$WATCH" onu.json stop >watch.out &
    watch=$!
    on_state onu.json "$PROBE" reg-fill 0x1000 200 0x10000 >a.out &
    a=$!
    on_state onu.json "$PROBE" reg-fill 0x1400 200 0x20000 >b.out &
    b=$!
    wait "$a" || fail "writer a: $(cat a.out)"
    wait "$b" || fail "writer b: $(cat b.out)"
    touch stop
    wait "$watch" || fail "reader: $(cat watch.out)"
    expect_has "reader" "$(cat watch.out)" "registers=400"
    expect "writer a's updates" "$(on_state onu.json "$PROBE" reg-check 0x1000 200 0x10000)" "rc=0 wrong=0"
    expect "writer b's updates" "$(on_state onu.json "$PROBE" reg-check 0x1400 200 0x20000)" "rc=0 wrong=0"
    ;;

refused_state_files)
    "$sim" --state=good.json -- true
    printf '{ "name": "something else", "version": 3 }\n' >foreign.json
    head -c 200 good.json >truncated.json
    : >empty.json
    sed 's/"version": 1/"version": 2/' good.json >newer.json
    for f in foreign truncated empty newer; do
        cp "$f.json" "$f.orig"
        "$sim" --state="$f.json" -- touch started 2>err
        expect "$f: status" $? 2
        expect "$f: lines on standard error" "$(lines err)" 1
        expect_has "$f: the line" "$(cat err)" "$f.json: "
        [ -e started ] && fail "$f: the program started"
        cmp -s "$f.json" "$f.orig" || fail "$f: the file changed"
    done
    expect_has "the foreign file's fault" "$("$sim" --state=foreign.json -- true 2>&1)" \
        "not a tarvish-sim-state file"
    expect_has "the newer file's fault" "$("$sim" --state=newer.json -- true 2>&1)" "version: 2 is not supported"
    # Preloaded without the wrapper, each exchange on a corrupt file fails.
    out=$(LD_PRELOAD=$SIMLIB TARVISH_SIM_STATE=$PWD/truncated.json "$PROBE" llid 0 2>err)
    expect_has "a corrupt file's exchange" "$out" "eponStack_CtlGetLLID"
    expect_has "a corrupt file's errno" "$out" "Input/output error"
    expect_has "a corrupt file's line" "$(cat err)" "tarvish-sim: $PWD/truncated.json: not valid JSON"
    cmp -s truncated.json truncated.orig || fail "truncated: changed by an exchange"
    ;;

reset)
    "$sim" --state=onu.json -- "$PROBE" reg-set 0x1000 7 >/dev/null
    expect "reset" "$("$sim" --state onu.json --reset -- "$PROBE" reg-get 0x1000)" "rc=0 value=0x00000000"
    printf 'not a state file\n' >foreign.json
    "$sim" --state=foreign.json --reset -- true
    expect "reset over a foreign file" $? 0
    "$sim" --state=foreign.json -- true
    expect "the reset file is a state file" $? 0
    ;;

bad_options)
    # One line on standard error, status 2, and nothing started, for every class of mistake.
    printf 'not a profile\n' >bad.json
    sed 's/"capacities"/"capacity"/' "$STAGE/share/tarvish/profiles/tarvish-sim.json" >unknown-key.json
    ln -sf elsewhere.rec link.rec
    echo '{"steps": [{"at": 1, "state": {"links": {"8": {"llid": 1}}}}]}' >step-out-of-range.json
    while IFS= read -r row; do
        [ -z "$row" ] && continue
        eval "set -- $row"
        tool=$1
        shift
        "$STAGE/bin/$tool" "$@" </dev/null 2>err
        status=$?
        expect "$row: status" $status 2
        expect "$row: lines on standard error" "$(lines err)" 1
        [ -e started ] && fail "$row: the program started" && rm -f started
    done <<'EOF'
tarvish-sim touch started
tarvish-sim --
tarvish-sim --bogus -- touch started
tarvish-sim stray -- touch started
tarvish-sim --state -- touch started
tarvish-sim --state= -- touch started
tarvish-sim --reset -- touch started
tarvish-sim --reset=yes --state=s.json -- touch started
tarvish-sim --absent=1 -- touch started
tarvish-sim --trace t.log -- touch started
tarvish-sim --trace --trace-json -- touch started
tarvish-sim --fail -- touch started
tarvish-sim --fail=EPON_CMD_FEC -- touch started
tarvish-sim --fail=EPON_CMD_NOPE=EIO -- touch started
tarvish-sim --fail=epon_cmd_fec=EIO -- touch started
tarvish-sim --fail=24=EIO -- touch started
tarvish-sim --fail=31=EIO -- touch started
tarvish-sim --fail=-1=EIO -- touch started
tarvish-sim --fail=EPON_CMD_FEC=EBOGUS -- touch started
tarvish-sim --fail=EPON_CMD_FEC=0 -- touch started
tarvish-sim --fail=EPON_CMD_FEC=4096 -- touch started
tarvish-sim --refuse=EPON_CMD_FEC=0 -- touch started
tarvish-sim --refuse=EPON_CMD_FEC=256 -- touch started
tarvish-sim --refuse=EPON_CMD_FEC=EIO -- touch started
tarvish-sim --refuse EPON_CMD_FEC -- touch started
tarvish-sim --fail=LLID=EIO: -- touch started
tarvish-sim --fail=LLID:0 -- touch started
tarvish-sim --fail=LLID:3-- -- touch started
tarvish-sim --fail=LLID:0% -- touch started
tarvish-sim --fail=LLID:100.5% -- touch started
tarvish-sim --fail=LLID=EBOGUS:3 -- touch started
tarvish-sim --refuse=LLID:3 -- touch started
tarvish-sim --refuse=LLID=0:3 -- touch started
tarvish-sim --seed=-1 --fail=LLID:5% -- touch started
tarvish-sim --seed=18446744073709551616 -- touch started
tarvish-sim --seed= -- touch started
tarvish-sim --scenario= -- touch started
tarvish-sim --scenario=missing.json -- touch started
tarvish-sim --scenario=bad.json -- touch started
tarvish-sim --scenario=step-out-of-range.json -- touch started
tarvish-sim --profile -- touch started
tarvish-sim --profile= -- touch started
tarvish-sim --profile=missing.json -- touch started
tarvish-sim --profile=bad.json -- touch started
tarvish-sim --profile=unknown-key.json -- touch started
tarvish-sim --profile=. -- touch started
tarvish-trace touch started
tarvish-trace --
tarvish-trace --bogus -- touch started
tarvish-trace stray -- touch started
tarvish-trace --output=no-such-dir/t.log -- touch started
tarvish-trace --output=. -- touch started
tarvish-trace --output
tarvish-trace --profile=. -- touch started
tarvish-trace --profile -- touch started
tarvish-trace --output -- touch started
tarvish-trace --output= -- touch started
tarvish-trace --json=1 -- touch started
tarvish-trace --state=s.json -- touch started
tarvish-trace --profile= -- touch started
tarvish-trace --profile=missing.json -- touch started
tarvish-trace --profile=bad.json -- touch started
tarvish-trace --profile=unknown-key.json -- touch started
tarvish-trace --record= -- touch started
tarvish-trace --record=no-such-dir/r.rec -- touch started
tarvish-trace --record=. -- touch started
tarvish-trace --record=link.rec -- touch started
tarvish-trace --max-size=8192 -- touch started
tarvish-trace --record=r.rec --max-size=4095 -- touch started
tarvish-trace --record=r.rec --max-size=8k -- touch started
tarvish-trace --record=r.rec --max-size= -- touch started
EOF
    [ -e elsewhere.rec ] && fail "a recording was made through a symbolic link"
    [ -e s.json ] && fail "a refused command line created its state file"
    ;;

faults)
    out=$(faulted --absent TARVISH_SIM_ABSENT=1 "$PROBE" llid 0)
    expect "absent: lines" "$(echo "$out" | wc -l | tr -d ' ')" 3
    expect_has "absent: the open-failure line" "$(echo "$out" | sed -n 1p)" \
        "EponStatckCtlInit"
    expect_has "absent: its reason" "$(echo "$out" | sed -n 1p)" "/dev/epon_stack_shell: No such file or directory"
    expect_has "absent: the error line" "$(echo "$out" | sed -n 2p)" "eponStack_CtlGetLLID"
    # qemu-user answers an ioctl request it does not know with ENOSYS, whatever the descriptor.
    reason="Bad file descriptor"
    [ -n "$EMULATOR" ] && reason="Function not implemented"
    expect_has "absent: its reason" "$(echo "$out" | sed -n 2p)" "$reason"
    expect "absent: the result" "$(echo "$out" | sed -n 3p)" "rc=-1 llid=0x0000"

    out=$(faulted --fail=EPON_CMD_LLID=EIO TARVISH_SIM_FAIL=5:5 "$PROBE" llid 0)
    expect "fail: lines" "$(echo "$out" | wc -l | tr -d ' ')" 2
    expect_has "fail: the error line" "$(echo "$out" | sed -n 1p)" "eponStack_CtlGetLLID"
    expect_has "fail: its reason" "$(echo "$out" | sed -n 1p)" "Input/output error"
    expect "fail: the result" "$(echo "$out" | sed -n 2p)" "rc=-1 llid=0x0000"

    expect "refuse" "$(faulted --refuse=EPON_CMD_FEC=9 TARVISH_SIM_REFUSE=9:9 "$PROBE" fec 0)" "rc=9"
    # The names tarvishctl uses, without the prefix, as the full one.
    for name in LLID llid; do
        expect "fail as $name" "$(faulted --fail=$name=EIO TARVISH_SIM_FAIL=5:5 "$PROBE" llid 0 | sed -n 2p)" \
            "rc=-1 llid=0x0000"
    done
    expect "refuse as fec" "$(faulted --refuse=fec=9 TARVISH_SIM_REFUSE=9:9 "$PROBE" fec 0)" "rc=9"

    # A counted fault and a scenario's step, counted across the processes that share the state.
    prepared counted.json
    printf '%s\n' '{"steps": [{"after": {"command": "llid", "count": 1},' \
        '"state": {"links": {"0": {"registered": false}}}}]}' >flap.json
    if [ -n "$EMULATOR" ]; then
        out=$(for i in 1 2 3; do
            $EMULATOR -E LD_PRELOAD="$SIMLIB" -E TARVISH_SIM_STATE="$PWD/counted.json" \
                -E TARVISH_SIM_PROGRESS="$PWD/progress" -E TARVISH_SIM_SCENARIO="$PWD/flap.json" \
                -E TARVISH_SIM_FAIL=5:5:3 "$PROBE" llid 0
        done)
    else
        out=$("$sim" --state=counted.json --scenario=flap.json --fail=LLID:3 -- \
            sh -c "'$PROBE' llid 0; '$PROBE' llid 0; '$PROBE' llid 0")
    fi
    expect "counted across processes" "$(echo "$out" | grep rc=)" "rc=0 llid=0x0001
rc=0 llid=0xffff
rc=-1 llid=0x0000"
    if [ -z "$EMULATOR" ]; then
        # The scenario as checked, whatever becomes of its file while the programs run.
        out=$("$sim" --scenario=flap.json -- sh -c "'$PROBE' llid 0; echo broken >flap.json; '$PROBE' llid 0")
        expect "the scenario read once" "$out" "rc=0 llid=0x0001
rc=0 llid=0xffff"
    fi

    if [ -z "$EMULATOR" ]; then
        # Numbers for names, the spaced form, and the last option for a command winning.
        out=$("$sim" --fail 5=EACCES --fail=EPON_CMD_LLID=5 --refuse=9=3 --refuse EPON_CMD_FEC=9 -- \
            sh -c "'$PROBE' llid 0; '$PROBE' fec 0; '$PROBE' reg-get 0x1000")
        expect_has "fail by numbers, the last winning" "$out" "Input/output error"
        expect_has "refuse, the last winning" "$out" "rc=9"
        expect_has "other commands unaffected" "$out" "rc=0 value=0x00000000"
    fi
    ;;

python_ctypes)
    out=$("$sim" -- "$PYTHON" -c '
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
llid = ctypes.c_uint16(0)
value = ctypes.c_uint32(0x5a5a5a5a)
back = ctypes.c_uint32(0)
print(lib.eponStack_CtlGetLLID(0, ctypes.byref(llid)), hex(llid.value),
      lib.eponStack_CtlCfgRegister(1, 0x1010, 1, ctypes.byref(value)),
      lib.eponStack_CtlCfgRegister(2, 0x1010, 1, ctypes.byref(back)), hex(back.value))
' "$LIBTARVISH")
    expect "python3 through ctypes" "$out" "0 0x1 0 0 0x5a5a5a5a"
    ;;

exit_status)
    "$sim" -- sh -c 'exit 7'
    expect "an exit status" $? 7
    "$sim" -- sh -c 'kill -TERM $$'
    expect "a signal" $? 143
    "$sim" -- ./no-such-program 2>err
    expect "a program not found" $? 127
    expect "its lines" "$(lines err)" 1
    : >not-executable
    "$sim" -- ./not-executable 2>err
    expect "a program not executable" $? 126
    expect "its lines" "$(lines err)" 1
    if [ "$TRACE" = 1 ]; then
        "$trace" -- sh -c 'exit 7'
        expect "the trace's exit status" $? 7
    fi
    ;;

environment)
    # What the wrapper gives the program: absolute paths, and its layers ahead of the caller's.
    out=$(LD_PRELOAD=$LIBTARVISH "$sim" --state=rel.json --trace=t.log -- \
        sh -c 'echo "$LD_PRELOAD"; echo "$TARVISH_SIM_STATE"; echo "$TARVISH_TRACE_FILE"')
    expect "tarvish-sim" "$out" "$STAGE/lib/libtarvish-trace.so:$STAGE/lib/libtarvish-sim.so:$LIBTARVISH
$PWD/rel.json
$PWD/t.log"
    # The program gets the descriptors the caller gave, and none of the wrapper's.
    [ -n "${BUSYBOX:-}" ] && applets
    ls=$(command -v ls)
    fds=$("$ls" /proc/self/fd)
    for tool in tarvish-sim $trace_tools; do
        case $tool in
        tarvish-sim) set -- --state=fds.json --trace=fds.log ;;
        *) set -- --output=fds.log ;;
        esac
        expect "$tool: the program's descriptors" "$(runner= as_run "$tool" "$@" -- "$ls" /proc/self/fd)" "$fds"
    done
    # The layers first, except the sanitizer runtimes the caller had first.
    layers=$STAGE/lib/libtarvish-sim.so
    while IFS='|' read -r given expected; do
        out=$(LD_PRELOAD=$given "$sim" -- sh -c 'printf %s "$LD_PRELOAD"' 2>/dev/null)
        expect "tarvish-sim, LD_PRELOAD [$given]" "$out" "$(printf '%s' "$expected" | sed "s|LAYERS|$layers|")"
    done <<'EOF'
|LAYERS
/x/libother.so|LAYERS:/x/libother.so
/x/libasan.so.8|/x/libasan.so.8:LAYERS
/x/libasan.so.8 /x/libubsan.so.1 /x/libother.so|/x/libasan.so.8:/x/libubsan.so.1:LAYERS:/x/libother.so
:/x/libtsan.so.2::/x/libother.so|/x/libtsan.so.2:LAYERS:/x/libother.so
/x/libclang_rt.asan-x86_64.so|/x/libclang_rt.asan-x86_64.so:LAYERS
/x/libother.so:/x/libasan.so.8|LAYERS:/x/libother.so:/x/libasan.so.8
EOF
    out=$("$trace" --output=rel.log --json -- sh -c 'echo "$LD_PRELOAD $TARVISH_TRACE_FILE $TARVISH_TRACE_FORMAT"')
    expect "tarvish-trace" "$out" "$STAGE/lib/libtarvish-trace.so $PWD/rel.log json"
    # A recording starts afresh, readable by its owner alone, and is named to the trace by an absolute path.
    echo old >rel.rec
    out=$("$trace" --record=rel.rec --max-size=8192 -- sh -c 'echo "$TARVISH_RECORD_FILE $TARVISH_RECORD_MAX_SIZE"')
    expect "tarvish-trace --record" "$out" "$PWD/rel.rec 8192"
    expect "the recording emptied" "$(wc -c <rel.rec | tr -d ' ')" 0
    expect "an old recording made anew" "$(stat -c %a rel.rec)" 600
    rm -f new.rec
    "$trace" --record=new.rec -- true
    expect "a new recording's mode" "$(stat -c %a new.rec)" 600
    # The trace stacked over the simulator sees the simulator's answers.
    "$sim" --trace=t.log -- "$PROBE" llid 0 >/dev/null
    expect_has "the trace" "$(cat t.log)" "EPON_CMD_LLID"
    "$sim" --trace-json=j.log -- "$PROBE" llid 0 >/dev/null
    expect_has "the JSON trace" "$(cat j.log)" '"EPON_CMD_LLID"'
    ;;

profiles)
    # The profile the programs are handed: the simulator's own, or the one asked for.
    own=$STAGE/share/tarvish/profiles/tarvish-sim.json
    cp "$own" copy.json
    expect "tarvish-sim's own" "$(TARVISH_PROFILE=/elsewhere.json "$sim" -- sh -c 'echo "$TARVISH_PROFILE"')" "$own"
    expect "tarvish-sim --profile" "$("$sim" --profile=copy.json -- sh -c 'echo "$TARVISH_PROFILE"')" "$PWD/copy.json"
    expect "tarvish-trace --profile" "$("$trace" --profile copy.json -- sh -c 'echo "$TARVISH_PROFILE"')" \
        "$PWD/copy.json"
    expect "tarvish-trace leaves the caller's" "$(TARVISH_PROFILE=/elsewhere.json "$trace" -- sh -c 'echo "$TARVISH_PROFILE"')" \
        "/elsewhere.json"
    expect_has "tarvish-sim --help" "$("$sim" --help)" "--profile=FILE"
    expect_has "tarvish-trace --help" "$("$trace" --help)" "--profile=FILE"
    # A profile that does not load is named with the reader's fault, and nothing starts.
    printf '{"format": "tarvish-profile", "version": 1, "name": "x", "bogus": 1}\n' >bogus.json
    for tool in tarvish-sim tarvish-trace; do
        "$STAGE/bin/$tool" --profile=bogus.json -- touch started 2>err
        expect "$tool: a bad profile's status" $? 2
        expect "$tool: its lines" "$(lines err)" 1
        expect_has "$tool: its line" "$(cat err)" "$tool: --profile: $PWD/bogus.json: "
        [ -e started ] && fail "$tool: a bad profile: the program started" && rm -f started
    done
    # One that loads but that the simulator cannot play: the trace takes it, the simulator not.
    sed 's/"EPON_CMD_REGISTER": {"7": "address"},//' "$own" >unservable.json
    "$sim" --profile=unservable.json -- touch started 2>err
    expect "an unservable profile's status" $? 2
    expect "its lines" "$(lines err)" 1
    expect_has "its line" "$(cat err)" "tarvish-sim: --profile: $PWD/unservable.json: "
    expect_has "its fault" "$(cat err)" "cannot be simulated"
    [ -e started ] && fail "an unservable profile: the program started" && rm -f started
    expect "tarvish-trace takes it" "$("$trace" --profile=unservable.json -- sh -c 'echo "$TARVISH_PROFILE"')" \
        "$PWD/unservable.json"
    # A tree without the simulator's profile: tarvish-sim cannot start, tarvish-trace needs none.
    cp -R "$STAGE" bare
    rm -r bare/share
    bare/bin/tarvish-sim -- touch started 2>err
    expect "without its own profile" $? 2
    expect "its lines" "$(lines err)" 1
    expect_has "its line" "$(cat err)" "profiles/tarvish-sim.json: "
    [ -e started ] && fail "without its own profile: the program started"
    expect "tarvish-trace without profiles" "$(bare/bin/tarvish-trace -- sh -c 'echo ok')" "ok"
    # Without tarvishctl beside it, tarvish-trace cannot load a profile: the
    # trace says so on its first line and traces without it.
    rm bare/bin/tarvishctl
    out=$(bare/bin/tarvish-trace --profile=bogus.json -- "$PROBE" llid 0 2>err)
    expect "a bad profile left to the trace: the program ran" "$out" "$("$PROBE" llid 0)"
    expect "its lines" "$(grep -c '^tarvish-trace: ' err)" 1
    expect_has "its line" "$(grep "^tarvish-trace: " err)" "tracing without a profile"
    expect_has "traced without it" "$(cat err)" "open  path=/dev/epon_stack_shell"
    ;;

relocated)
    # The installed tree moved, and its wrapper run through a link.
    cp -R "$STAGE" moved
    mkdir links
    ln -s "$PWD/moved/bin/tarvish-sim" links/tarvish-sim
    expect "a moved tree" "$(links/tarvish-sim -- "$PROBE" llid 0)" "rc=0 llid=0x0001"
    expect "its libraries" "$(links/tarvish-sim -- sh -c 'echo "$LD_PRELOAD"')" "$PWD/moved/lib/libtarvish-sim.so"
    expect "its profile" "$(links/tarvish-sim -- sh -c 'echo "$TARVISH_PROFILE"')" \
        "$PWD/moved/share/tarvish/profiles/tarvish-sim.json"
    # As on a device with busybox alone.
    if [ -n "${BUSYBOX:-}" ]; then
        mkdir busybox
        ln -s "$BUSYBOX" busybox/readlink
            expect "busybox sh" "$(PATH=$PWD/busybox "$BUSYBOX" sh links/tarvish-sim -- "$PROBE" llid 0)" \
            "rc=0 llid=0x0001"
        # tarvish-trace needs nothing but busybox: every applet, nothing else, on PATH.
        applets
        ln -s "$PWD/moved/bin/tarvish-trace" links/tarvish-trace
        PATH=$PWD/busybox "$BUSYBOX" sh links/tarvish-trace --output=bb.log -- "$PROBE" llid 0 >bb.out 2>bb.err
        expect "busybox sh: tarvish-trace's status" $? 0
        expect "busybox sh: nothing on standard error" "$(cat bb.err)" ""
        expect_has "busybox sh: the trace" "$(cat bb.log)" "open  path=/dev/epon_stack_shell"
        expect "busybox sh: the program's own output" "$(cat bb.out)" "$("$PROBE" llid 0)"
        PATH=$PWD/busybox "$BUSYBOX" sh links/tarvish-trace --bogus -- true 2>bb.err
        expect "busybox sh: a bad option" $? 2
        expect "busybox sh: its lines" "$(lines bb.err)" 1
        PATH=$PWD/busybox "$BUSYBOX" sh links/tarvish-trace --help >bb.out
        expect_has "busybox sh: the help" "$(cat bb.out)" "--output=FILE"
    fi
    # The dynamic linker splits LD_PRELOAD at spaces: refused before anything starts.
    cp -R "$STAGE" "with space"
    "with space/bin/tarvish-sim" -- touch started 2>err
    expect "a tree under a space" $? 2
    expect "its lines" "$(lines err)" 1
    [ -e started ] && fail "a tree under a space: the program started"
    ;;

trace_script)
    # What tarvish-trace checks itself, before anything starts.
    "$trace" --output=quiet.log -- true
    expect "--output: created when nothing is traced" "$([ -f quiet.log ] && echo yes)" yes
    expect "--output: empty then" "$(lines quiet.log)" 0
    umask 077
    "$trace" --output=masked.log -- true
    umask 022
    expect "--output: created as the trace creates it, under the umask" "$(stat -c %a masked.log)" 600
    echo kept >kept.log
    "$trace" --output=kept.log -- true
    expect "--output: an existing FILE is appended to" "$(cat kept.log)" kept
    "$trace" -- no-such-program 2>err
    expect "a program not found" $? 127
    expect "its lines" "$(lines err)" 1
    "$trace" -- sh -c 'kill -TERM $$'
    expect "a signal" $? 143
    # The trace first, except a sanitizer runtime the caller had first.
    trace_lib=$STAGE/lib/libtarvish-trace.so
    [ -n "${BUSYBOX:-}" ] && applets
    while IFS='|' read -r given expected; do
        for tool in $trace_tools; do
            out=$(LD_PRELOAD=$given runner= as_run "$tool" -- sh -c 'printf %s "$LD_PRELOAD"' 2>/dev/null)
            expect "$tool: LD_PRELOAD [$given]" "$out" "$(printf '%s' "$expected" | sed "s|TRACE|$trace_lib|")"
        done
    done <<'EOF'
|TRACE
/x/libother.so|TRACE:/x/libother.so
/x/libasan.so.8|/x/libasan.so.8:TRACE
/x/libasan.so.8 /x/libubsan.so.1 /x/libother.so|/x/libasan.so.8:/x/libubsan.so.1:TRACE:/x/libother.so
/x/libtsan.so.2:/x/libother.so|/x/libtsan.so.2:TRACE:/x/libother.so
/x/libclang_rt.asan-x86_64.so|/x/libclang_rt.asan-x86_64.so:TRACE
/x/libother.so:/x/libasan.so.8|TRACE:/x/libother.so:/x/libasan.so.8
EOF
    # Settings the caller had are replaced, not inherited.
    out=$(TARVISH_TRACE_FILE=/elsewhere TARVISH_TRACE_FORMAT=json "$trace" -- \
        sh -c 'echo "${TARVISH_TRACE_FILE-unset} ${TARVISH_TRACE_FORMAT-unset}"')
    expect "the caller's trace settings" "$out" "unset unset"
    # The trace the script sets up writes what the program does.
    "$trace" --output=probe.log --json -- "$PROBE" llid 0 >/dev/null
    expect_has "the JSON trace" "$(cat probe.log)" '"call":"open"'
    ;;

refused_files)
    # Files a layer could not use, refused before anything starts: status 2,
    # one line naming the file, nothing started, every file as it was. Rows
    # run as another user (root would be let write anywhere) where marked.
    mkfifo fifo
    mkdir dir
    # Well-formed state files of exactly 1 MiB and one byte more: the second
    # is refused by its size alone, before it is parsed.
    sized() {
        text="{ $header"
        { printf '%s' "$text"; head -c $(($2 - ${#text} - 2)) /dev/zero | tr '\0' ' '; printf '}\n'; } >"$1"
    }
    sized limit.json 1048576
    sized over.json 1048577
    [ -n "${BUSYBOX:-}" ] && applets
    other=
    # As another user only where that user reaches the wrappers and this
    # directory: a checkout may lie under a directory private to its owner.
    if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null &&
        setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'test -x "$1" && test -x "$2"' _ \
            "$STAGE/bin/tarvish-sim" "$PWD"; then
        other="setpriv --reuid=65534 --regid=65534 --clear-groups"
        mkdir mine && chown 65534:65534 mine
        unwritable=$PWD/mine/ro
    elif [ "$(id -u)" != 0 ]; then
        mkdir mine
        unwritable=$PWD/mine/ro
    else
        echo "note: user 65534 cannot reach $PWD or the wrappers: the unwritable files' cases are left out" >&2
    fi
    if [ -n "${unwritable:-}" ]; then
        state_file "$unwritable.json"
        state_file "$unwritable-dir.json"
        state_file "$unwritable-lock.json" && : >"$unwritable-lock.json.lock"
        : >"$unwritable.log"
        mkfifo "$unwritable.fifo"
        [ -n "$other" ] && chown 65534:65534 "$unwritable.json" "$unwritable-lock.json" "$unwritable-lock.json.lock" \
            "$unwritable.log" "$unwritable.fifo"
        chmod a-w "$unwritable.json" "$unwritable.log" "$unwritable.fifo"
        chmod a-rw "$unwritable-lock.json.lock"
        mkdir "$unwritable-dir" && mv "$unwritable-dir.json" "$unwritable-dir/s.json"
        [ -n "$other" ] && chown 65534:65534 "$unwritable-dir/s.json"
        chmod a-w "$unwritable-dir"
    fi
    for f in over.json limit.json mine/*; do
        [ -f "$f" ] && cp "$f" "$f.orig"
    done
    # who tool options: the line names PIECE
    while IFS='|' read -r who tool options piece; do
        [ -z "$who" ] && continue
        as= started=$PWD/started
        if [ "$who" = other ]; then
            [ -n "${unwritable:-}" ] || continue
            as=$other started=$PWD/mine/started
        fi
        eval "set -- $options"
        runner="$as timeout 20" as_run "$tool" "$@" -- touch "$started" </dev/null 2>err
        expect "$tool $options: status" $? 2
        expect "$tool $options: lines" "$(lines err)" 1
        expect_has "$tool $options: the line" "$(cat err)" "$piece"
        [ -e "$started" ] && fail "$tool $options: the program started" && rm -f "$started"
    done <<EOF
self|tarvish-sim|--state=fifo|$PWD/fifo: a FIFO, not a state file
self|tarvish-sim|--state=fifo --reset|$PWD/fifo: a FIFO, not a state file
self|tarvish-sim|--state=dir|$PWD/dir: a directory, not a state file
self|tarvish-sim|--state=/dev/null|/dev/null: a device, not a state file
self|tarvish-sim|--state=over.json|$PWD/over.json: 1048577 bytes, more than a state file's 1 MiB
self|tarvish-sim|--state=no-such-dir/s.json|no-such-dir
self|tarvish-sim|--trace=dir|--trace: $PWD/dir: cannot be written
self|tarvish-sim|--trace-json=no-such-dir/t.log|--trace-json: $PWD/no-such-dir/t.log: cannot be written
other|tarvish-sim|--state=mine/ro.json|$PWD/mine/ro.json: cannot be written
other|tarvish-sim|--state=mine/ro-dir/s.json|$PWD/mine/ro-dir/s.json: its directory $PWD/mine/ro-dir cannot be written
other|tarvish-sim|--state=mine/ro-lock.json|$PWD/mine/ro-lock.json.lock: cannot be opened
other|tarvish-sim|--trace=mine/ro.log|--trace: $PWD/mine/ro.log: cannot be written
other|tarvish-sim|--trace=mine/ro.fifo|--trace: $PWD/mine/ro.fifo: cannot be written
$(for tool in $trace_tools; do
        echo "self|$tool|--output=dir|--output: $PWD/dir: cannot be written"
        echo "other|$tool|--output=mine/ro.log|--output: $PWD/mine/ro.log: cannot be written"
        echo "other|$tool|--output=mine/ro.fifo|--output: $PWD/mine/ro.fifo: cannot be written"
    done)
EOF
    for f in over.json limit.json mine/*; do
        [ -f "$f.orig" ] && { cmp -s "$f" "$f.orig" || fail "$f: changed"; }
    done
    [ -p fifo ] || fail "the FIFO was replaced"
    # What is let through: a state file of exactly 1 MiB, and a FIFO for the
    # trace, which the wrapper does not wait on when nobody reads it.
    timeout 20 "$sim" --state=limit.json -- true
    expect "a state file of 1 MiB" $? 0
    timeout 20 "$sim" --trace=fifo -- true
    expect "tarvish-sim --trace to a FIFO nobody reads" $? 0
    for tool in $trace_tools; do
        runner="timeout 20" as_run "$tool" --output=fifo -- true
        expect "$tool --output to a FIFO nobody reads" $? 0
    done
    if [ "$TRACE" = 1 ]; then
        cat fifo >from-fifo &
        reader=$!
        timeout 20 "$sim" --trace=fifo -- "$PROBE" llid 0 >/dev/null
        wait "$reader"
        expect_has "the trace through a FIFO someone reads" "$(cat from-fifo)" "EPON_CMD_LLID"
    fi
    ;;

sanitizer_runtimes)
    # A program built with AddressSanitizer needs its runtime first among
    # the libraries: each wrapper puts it ahead of its layers.
    llid_program asan.c
    if ! $CC -fsanitize=address -I"$INCLUDE" -o asan asan.c "$LIBTARVISH" -Wl,-rpath,"${LIBTARVISH%/*}" 2>cc.err; then
        echo "skipped: $CC cannot build with -fsanitize=address: $(head -n 1 cc.err)"
        exit 77
    fi
    # GCC's runtime is a library the program needs; clang's is linked in.
    runtime=$(LC_ALL=C readelf -d asan | sed -n 's/^.*(NEEDED).*\[\(lib[a-z]*san\.so[^]]*\)\]$/\1/p')
    first=${runtime:+$runtime:}
    printf '#!%s\n' "$PWD/asan" >script && chmod +x script
    simlib=$STAGE/lib/libtarvish-sim.so tracelib=$STAGE/lib/libtarvish-trace.so
    # wrapper and options | LD_PRELOAD the program sees
    while IFS='|' read -r command preload; do
        eval "set -- $command"
        out=$("$@" 2>err)
        expect "$command: status" $? 0
        expect "$command: the exchange" "$(echo "$out" | sed -n 1p)" "rc=0 llid=1"
        expect "$command: LD_PRELOAD" "$(echo "$out" | sed -n 2p)" "preload=$preload"
        expect "$command: standard error" "$(cat err)" ""
    done <<EOF
"$sim" -- ./asan|$first$simlib
"$sim" --state=s.json -- ./asan|$first$simlib
"$sim" --trace=t.log -- ./asan|$first$tracelib:$simlib
"$sim" -- ./script|$first$simlib
"$sim" -- "$trace" --output=t.log -- ./asan|$first$tracelib:$simlib
"$sim" -- "$trace" --output=t.log -- ./script|$first$tracelib:$simlib
EOF
    expect "the trace's lines" "$(grep -c 'cmd=EPON_CMD_LLID' t.log)" 3
    # Without the device the program sees what it sees without the trace.
    out=$("$trace" -- ./asan 2>/dev/null)
    expect "tarvish-trace alone" "$(echo "$out" | grep -v '^preload=')" "$(./asan | grep -v '^preload=')"
    expect "tarvish-trace alone: LD_PRELOAD" "$(echo "$out" | grep '^preload=')" "preload=$first$tracelib"
    # Without readelf (busybox alone) the trace cannot read what the program
    # needs: a runtime the caller preloads first stays first. Preloaded into
    # busybox too, whose leaks are not this test's.
    if [ -n "${BUSYBOX:-}" ] && [ -n "$runtime" ]; then
        applets
        out=$(LD_PRELOAD=$runtime ASAN_OPTIONS=detect_leaks=0 PATH=$PWD/busybox "$sim" -- "$BUSYBOX" sh "$trace" -- ./asan)
        expect "busybox sh, the runtime preloaded by the caller" "$out" "rc=0 llid=1
preload=$first$tracelib:$simlib"
        out=$(PATH=$PWD/busybox "$BUSYBOX" sh "$trace" -- sh -c 'printf %s "$LD_PRELOAD"')
        expect "busybox sh, no readelf: nothing added" "$out" "$tracelib"
    fi
    ;;

unreachable_programs)
    # A program no preload reaches: refused by either wrapper, not run without its layers.
    mkdir bin
    for bit in u g; do
        cp "$(command -v touch)" "set$bit-touch" && chmod "$bit+s" "set$bit-touch"
        cp "set$bit-touch" bin/ && chmod "$bit+s" "bin/set$bit-touch"
    done
    [ -n "${BUSYBOX:-}" ] && applets
    for tool in tarvish-sim $trace_tools; do
        for command in ./setu-touch ./setg-touch setu-touch setg-touch; do
            PATH=$PWD/bin:$PATH PATH_FIRST=$PWD/bin runner= as_run "$tool" -- "$command" started 2>err
            expect "$tool $command: status" $? 2
            expect "$tool $command: lines" "$(lines err)" 1
            expect_has "$tool $command: the line" "$(cat err)" \
                "set-user-ID or set-group-ID: no preloaded library reaches it"
            [ -e started ] && fail "$tool $command: the program started" && rm -f started
        done
    done
    ;;

refused_runs_change_nothing)
    # A run refused before it starts creates, empties and removes no file.
    printf '{"format": "tarvish-profile", "version": 1, "name": "x", "bogus": 1}\n' >typo.json
    printf 'not a state file\n' >bad.json
    cp "$(command -v touch)" setuid-touch && chmod u+s setuid-touch
    : >not-executable
    # What the recorder refuses: the wrapper refuses it too, before emptying it.
    echo kept >group.rec && chmod 664 group.rec
    others=
    if [ "$(id -u)" -eq 0 ]; then
        rm -rf pub && mkdir -m 1777 pub
        setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'echo kept >pub/other.rec' && others=pub/other.rec
    fi
    [ -n "${BUSYBOX:-}" ] && applets
    # tool|options|COMMAND|status
    while IFS='|' read -r tool options command status; do
        [ -z "$tool" ] && continue
        echo kept >keep.rec
        rm -f new.log nf.json nf.json.lock
        eval "set -- $options"
        # shellcheck disable=SC2086
        runner="timeout 20" as_run "$tool" "$@" -- $command </dev/null 2>err
        expect "$tool $options -- $command: status" $? "$status"
        expect "$tool $options -- $command: lines" "$(lines err)" 1
        expect "$tool $options -- $command: the recording" "$(cat keep.rec)" kept
        for made in new.log nf.json nf.json.lock started; do
            [ -e "$made" ] && fail "$tool $options -- $command: made $made" && rm -f "$made"
        done
    done <<EOF
$(for tool in $trace_tools; do
        echo "$tool|--record=keep.rec --profile=typo.json|touch started|2"
        echo "$tool|--record=keep.rec|./no-such-command|127"
        echo "$tool|--record=keep.rec|no-such-command|127"
        echo "$tool|--record=keep.rec|./setuid-touch started|2"
        echo "$tool|--output=new.log --record=keep.rec --profile=typo.json|touch started|2"
        echo "$tool|--output=new.log --record=no-such-dir/r.rec|touch started|2"
        echo "$tool|--output=new.log --record=group.rec|touch started|2"
        [ -z "$others" ] || echo "$tool|--record=$others|touch started|2"
    done)
tarvish-sim|--state=bad.json --trace=new.log|touch started|2
tarvish-sim|--state=nf.json|./no-such-command|127
tarvish-sim|--state=nf.json --trace=new.log|no-such-command|127
tarvish-sim|--state=nf.json --trace=new.log|./not-executable|126
tarvish-sim|--state=nf.json --trace=new.log|./setuid-touch started|2
tarvish-sim|--state=nf.json --trace=new.log --profile=typo.json|touch started|2
EOF
    expect "the refused state file" "$(cat bad.json)" "not a state file"
    for refused in group.rec $others; do
        expect "the refused recording $refused" "$(cat $refused)" kept
    done
    # The private directory cannot be made: the trace FILE made just before is removed again.
    TMPDIR=$PWD/no-such-tmp "$sim" --trace=new.log -- touch started 2>err
    expect "no private directory: status" $? 2
    expect_has "no private directory: the line" "$(cat err)" "cannot make a private directory in $PWD/no-such-tmp"
    [ -e new.log ] && fail "no private directory: the trace FILE is left"
    [ -e started ] && fail "no private directory: the program started"
    ;;

planted_lock)
    # What is at FILE.lock other than a file of its own is refused, saying why.
    mkdir -p elsewhere
    state_file s.json
    while IFS='|' read -r kind make says; do
        [ -z "$kind" ] && continue
        rm -rf s.json.lock
        eval "$make"
        timeout 20 "$sim" --state=s.json -- touch started </dev/null 2>err
        expect "$kind at FILE.lock: status" $? 2
        expect "$kind at FILE.lock: lines" "$(lines err)" 1
        expect "$kind at FILE.lock: the line" "$(cat err)" \
            "tarvish-sim: $PWD/s.json.lock: $says, not the simulator's lock file: remove it"
        [ -e started ] && fail "$kind at FILE.lock: the program started" && rm -f started
    done <<'EOF'
a link|ln -s elsewhere/lock s.json.lock|a symbolic link
a link to a file|: >elsewhere/file; ln -s elsewhere/file s.json.lock|a symbolic link
a FIFO|mkfifo s.json.lock|a FIFO
a directory|mkdir s.json.lock|a directory
EOF
    [ -e elsewhere/lock ] && fail "a lock made through a planted link"
    rm -rf s.json.lock
    "$sim" --state=s.json -- true
    expect "a lock file of its own" $? 0
    ;;

state_file_mode)
    # A state file made for the simulator has mode 0666 less the umask,
    # and keeps it when the simulator writes the ONU back and when it is reset.
    for mask in 022 077 002; do
        rm -f "m$mask.json"
        mode=$(printf '%o' $((0666 & ~0$mask)))
        (umask "$mask" && "$sim" --state="m$mask.json" -- true)
        expect "umask $mask: the state file's mode" "$(stat -c %a "m$mask.json")" "$mode"
        (umask "$mask" && "$sim" --state="m$mask.json" -- "$PROBE" reg-set 0x1000 7 >/dev/null)
        expect_has "umask $mask: written back" "$(cat "m$mask.json")" '"0x1000": 7'
        expect "umask $mask: the mode written back" "$(stat -c %a "m$mask.json")" "$mode"
        (umask "$mask" && "$sim" --state="m$mask.json" --reset -- true)
        expect "umask $mask: reset" "$(stat -c %a "m$mask.json")" "$mode"
    done
    ;;

usage_words)
    expect "tarvish-sim --version" "$("$sim" --version)" "tarvish-sim $VERSION"
    expect "tarvish-trace --version" "$("$trace" --version)" "tarvish-trace $VERSION"
    expect_has "tarvish-sim --help: short names" "$("$sim" --help)" "(LLID or"
    "$sim" ./prog 2>err
    expect "tarvish-sim ./prog: status" $? 2
    expect "tarvish-sim ./prog: the line" "$(cat err)" \
        "tarvish-sim: missing -- before the command ./prog; usage: tarvish-sim [OPTIONS] -- COMMAND [ARGS...]"
    "$sim" --state=s.json ./prog 2>err
    expect_has "tarvish-sim --state=s.json ./prog" "$(cat err)" "missing -- before the command ./prog"
    "$trace" ./prog 2>err
    expect_has "tarvish-trace ./prog" "$(cat err)" "tarvish-trace: missing -- before the command ./prog"
    ;;

installed_tree)
    # A program built with pkg-config against an installed tree runs under
    # that tree's tarvish-sim, on that tree's simulator, without
    # LD_LIBRARY_PATH; the caller's own LD_LIBRARY_PATH comes first.
    llid_program prog.c
    # shellcheck disable=SC2046
    $CC -o prog prog.c $(PKG_CONFIG_PATH=$INSTALLED/lib/pkgconfig "$PKG_CONFIG" --cflags --libs tarvish) ||
        fail "prog.c did not build"
    lib=$(cd "$INSTALLED/lib" && pwd -P)
    expect "under the tree's tarvish-sim" "$(env -u LD_LIBRARY_PATH "$INSTALLED/bin/tarvish-sim" -- ./prog)" \
        "rc=0 llid=1
preload=$lib/libtarvish-sim.so"
    expect "LD_LIBRARY_PATH, the caller's first" \
        "$(LD_LIBRARY_PATH=/mine "$INSTALLED/bin/tarvish-sim" -- sh -c 'echo "$LD_LIBRARY_PATH"')" "/mine:$lib"
    expect "LD_LIBRARY_PATH alone" \
        "$(env -u LD_LIBRARY_PATH "$INSTALLED/bin/tarvish-sim" -- sh -c 'echo "$LD_LIBRARY_PATH"')" "$lib"
    # The tree's tarvish-replay finds the library as its tarvish-sim does.
    env -u LD_LIBRARY_PATH "$INSTALLED/bin/tarvish-sim" -- "$INSTALLED/bin/tarvish-trace" --record=prog.rec -- ./prog \
        >recorded.out
    out=$(env -u LD_LIBRARY_PATH "$INSTALLED/bin/tarvish-replay" prog.rec -- ./prog 2>err)
    expect "under the tree's tarvish-replay: status" $? 0
    expect "under the tree's tarvish-replay" "$(echo "$out" | sed -n 1p)" "$(sed -n 1p recorded.out)"
    expect "its summary" "$(cat err)" "tarvish-replay: 1 of 1 recorded exchanges matched"
    # The installed tarvish-trace checks a profile with the installed tarvishctl.
    printf '{"format": "tarvish-profile", "version": 1, "name": "x", "bogus": 1}\n' >bogus.json
    "$INSTALLED/bin/tarvish-trace" --profile=bogus.json -- touch started 2>err
    expect "installed tarvish-trace, a bad profile" $? 2
    expect_has "its line" "$(cat err)" "tarvish-trace: --profile: $PWD/bogus.json: "
    [ -e started ] && fail "installed tarvish-trace: the program started"
    ;;

*)
    echo "no test $name"
    exit 1
    ;;
esac

[ "$failures" -eq 0 ] || exit 1
echo "passed: $name"
