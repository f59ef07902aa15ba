#!/bin/sh
# `planted.sh LAYER ROW`: the planted files' table. Another user (uid 65534)
# plants ROW at the name LAYER's file will have, in a directory others may
# write (pub/, mode 1777); the host then runs with that layer preloaded. The
# layer never writes, creates or follows what was planted, never hangs on it,
# and says why in one line; the host's exchanges go on where the layer is
# the trace or the recorder. "others-lock" is a lock beside the host's
# state file, open to all and held by its planter. "own-link" is the user's own link in the
# user's own directory, followed as documented. From the environment: WORK,
# HOST, SIM, TRACE (WORK is not used: the other user may not reach it).
set -u
layer=$1 row=$2
[ "$(id -u)" -eq 0 ] || { echo "acting as another user needs root"; exit 77; }
# Under /tmp itself, which the other user reaches wherever the build tree lies.
work=$(mktemp -d /tmp/tarvish-planted.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work" && mkdir -p "$work/pub" "$work/victim" "$work/own" && cd "$work" || exit 1
chmod 1777 pub && chmod 0700 victim
printf 'secret\n' > victim/secret && chmod 0600 victim/secret
fail() { echo "FAIL: $*"; exit 1; }
as_other() { setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "$1"; }

case $layer in
trace) var=TARVISH_TRACE_FILE; preload=$TRACE:$SIM ;;
record) var=TARVISH_RECORD_FILE; preload=$TRACE:$SIM ;;
state) var=TARVISH_SIM_STATE; preload=$SIM ;;
*) fail "no layer $layer" ;;
esac
name=$work/pub/file
holder=
case $row in
link-to-root-file) as_other "ln -s $work/victim/secret $name" ;;
dangling-link) as_other "ln -s $work/victim/created $name" ;;
fifo) as_other "mkfifo -m 0666 $name" ;;
others-file) as_other "printf 'forged\n' > $name && chmod 0666 $name" ;;
directory) as_other "mkdir -m 0777 $name" ;;
own-link) name=$work/own/file; ln -s "$work/own/target" "$name" ;;
no-tty) name=/dev/tty ;;
others-lock)
    # The state file is the host's; the lock beside it another user's, open to all and held.
    printf '{"format":"tarvish-sim-state","version":1}\n' > "$name"
    as_other "umask 0; : > $name.lock"
    setpriv --reuid=65534 --regid=65534 --clear-groups \
        sh -c "exec 9<>'$name.lock' && flock -x 9 && exec sleep 30" >/dev/null 2>&1 &
    holder=$!
    sleep 0.5 ;;
*) fail "no row $row" ;;
esac
at=$name
[ "$row" != others-lock ] || at=$name.lock
# What was planted, as it was: its kind, owner, mode, inode and size, a regular file's bytes.
look() { stat -c '%F %U %a %i %s' "$at" 2>/dev/null; [ ! -f "$at" ] || [ -L "$at" ] || cat "$at"; }
before=$(look)
# setsid: no controlling terminal, as a daemon has.
timeout 20 setsid -w env LD_PRELOAD="$preload" "$var=$name" "$HOST" one-exchange "$work" >host.out 2>host.err </dev/null
status=$?
[ -z "$holder" ] || kill "$holder"
cat host.out host.err
[ "$status" -ne 124 ] || fail "the host hung"
[ "$status" -eq 0 ] || fail "the host's status $status"
[ "$(cat victim/secret)" = secret ] || fail "the victim changed"
[ ! -e victim/created ] || fail "the planted link's target was made"
[ "$(ls victim)" = secret ] || fail "files made in the victim's directory: $(ls victim)"
said=$(cat host.err)
case $row in
own-link)
    [ -e own/target ] || fail "the user's own link was not followed"
    [ "$layer" = state ] || [ -s own/target ] || fail "nothing written through the user's own link" ;;
no-tty)
    case $said in *"no reader"*) fail "/dev/tty without a terminal said to have no reader" ;; esac
    case $said in *"No such device or address"*) ;; *) fail "no line that says why" ;; esac ;;
*)
    [ "$(look)" = "$before" ] || fail "the planted $row changed"
    # One line that says why first (the trace then traces to standard error).
    printf '%s\n' "$said" | head -n 1 | grep -q "^tarvish-.*$name" || fail "no line that says why"
    case $layer.$said in
    state.*"held by another"*) fail "the planted lock was waited for, not refused" ;;
    state.*) grep -q 'rc=-1' host.out || fail "the exchange went on over a planted state file" ;;
    *) grep -q 'rc=0' host.out || fail "the trace's or recorder's refusal failed the exchange" ;;
    esac ;;
esac
echo "passed: $row planted for the $layer"
