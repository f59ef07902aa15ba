# tarvish-trace --attach=PID and --detach=PID: a dormant trace (a process
# started with TARVISH_TRACE=dormant) switched on and off by its control file,
# DIR/PID, which the layer looks for at most once a second. DIR is the
# process's TARVISH_TRACE_CONTROL, else /tmp/tarvish-trace.EUID; the layer
# trusts it only when DIR and the file are the process's user's or root's
# and nobody else may write them, so this script makes them so or refuses.
# POSIX sh and busybox's applets alone.

# The process PID as its user or root sees it: its effective uid in
# `puid`, the control directory in `cdir`; refuses anyone else.
control_of() {
    pid=$1
    case $pid in
    '' | *[!0-9]*) refuse "$pid: not a process id" ;;
    esac
    [ -r "/proc/$pid/status" ] || refuse "$pid: no such process"
    puid=$(sed -n 's/^Uid:[^0-9]*[0-9][0-9]*[^0-9]*\([0-9][0-9]*\).*/\1/p' "/proc/$pid/status")
    caller=$(id -u)
    [ "$caller" = 0 ] || [ "$caller" = "$puid" ] ||
        refuse "$pid: a process of uid $puid: only its user or root may attach to it"
    cdir= started_as=
    if [ -r "/proc/$pid/environ" ]; then
        cdir=$(tr '\0' '\n' <"/proc/$pid/environ" | sed -n 's/^TARVISH_TRACE_CONTROL=//p' | sed -n 1p)
        started_as=$(tr '\0' '\n' <"/proc/$pid/environ" | sed -n 's/^TARVISH_TRACE=//p' | sed -n 1p)
    fi
    case $cdir in
    /*) ;;
    *) cdir=${TARVISH_TRACE_CONTROL:-} ;;
    esac
    case $cdir in
    /*) ;;
    *) cdir=/tmp/tarvish-trace.$puid ;;
    esac
}

# The owner's uid and the permissions of FILE, not followed if a link.
owner_of() {
    set -- $(ls -ldn -- "$1" 2>/dev/null)
    perms=$1 owner=$3
}

# A FILE the trace may write for this caller: no link, and the caller's or
# the process's user's (the layer checks the same again).
no_link() {
    [ ! -h "$2" ] || refuse "$1: $2: a symbolic link"
}
writable_for() {
    no_link "$1" "$2"
    owner_of "$2"
    [ "$owner" = "$caller" ] || [ "$owner" = "$puid" ] ||
        refuse "$1: $2: owned by uid $owner: the trace writes only a file of yours or the process's user"
}

# After control_of, before any file is made: what would make the attach fail.
attachable() {
    [ -z "$started_as" ] || [ "$started_as" = dormant ] ||
        refuse "$pid: started with TARVISH_TRACE=$started_as, not TARVISH_TRACE=dormant"
    if [ -r "/proc/$pid/maps" ]; then
        grep -q '/libtarvish-trace\.so' "/proc/$pid/maps" ||
            refuse "$pid: has no libtarvish-trace.so loaded: start it with LD_PRELOAD=$library TARVISH_TRACE=dormant"
    fi
    [ -z "$output" ] || [ ! -e "$output" ] || writable_for --output "$output"
    [ -z "$record" ] || [ ! -e "$record" ] || writable_for --record "$record"
    [ ! -e "$cdir" ] && [ ! -h "$cdir" ] || trusted_dir
}

trusted_dir() {
    [ ! -h "$cdir" ] && [ -d "$cdir" ] || refuse "$cdir: not a directory (a symbolic link is not followed)"
    owner_of "$cdir"
    case $owner:$perms in
    0:d????[!w]??[!w]* | "$puid":d????[!w]??[!w]*) ;;
    *) refuse "$cdir: the trace trusts it only when uid $puid or root owns it and nobody else may write it" ;;
    esac
}

# After attachable, and the files made as for a started process.
attach_to() {
    [ -z "$output" ] || writable_for --output "$output"
    [ -z "$record" ] || writable_for --record "$record"
    if [ ! -e "$cdir" ] && [ ! -h "$cdir" ]; then
        (umask 022 && mkdir -p "$cdir") 2>/dev/null || refuse "$cdir: cannot be made"
        trusted_dir
    fi

    # Neither FILE: the lines come to this script's standard error, through a
    # FIFO in a directory of its own, until it is interrupted or PID ends.
    watch=
    if [ -z "$output" ] && [ -z "$record" ]; then
        watch=$(mktemp -d "${TMPDIR:-/tmp}/tarvish-watch.XXXXXX") || refuse "cannot make a directory to watch from"
        chmod 0711 "$watch" && mkfifo -m 0600 "$watch/lines" || { rm -rf "$watch"; refuse "$watch: cannot make a FIFO"; }
        # The process's user writes it, as the trace takes a FILE only of that user or the caller.
        [ "$caller" = "$puid" ] || chown "$puid" "$watch/lines" || { rm -rf "$watch"; refuse "$watch/lines: cannot be given to uid $puid"; }
        output=$watch/lines
        cat "$output" >&2 &
        reader=$!
        trap 'rm -f "$cdir/$pid"; unwatch; exit 0' INT TERM HUP
    fi
    # Written aside and renamed into place, so that the layer never reads
    # half of it; readable by the process, whoever attaches.
    tmp=$(mktemp "$cdir/.$pid.XXXXXX") 2>/dev/null || { unwatch; refuse "$cdir: cannot be written"; }
    {
        [ -z "$output" ] || printf 'output=%s\n' "$output"
        [ -z "$record" ] || printf 'record=%s\n' "$record"
        [ -z "$maxsize" ] || printf 'max-size=%s\n' "$maxsize"
        if [ -n "$json" ]; then echo format=json; else echo format=text; fi
    } >"$tmp" && chmod 0644 "$tmp" && mv -f "$tmp" "$cdir/$pid" || {
        rm -f "$tmp"
        unwatch
        refuse "$cdir/$pid: cannot be written"
    }
    [ -n "$watch" ] || exit 0
    # Until interrupted (the trap detaches), or until PID ends or is detached
    # and the FIFO with it.
    wait $reader
    rm -f "$cdir/$pid"
    unwatch
    exit 0
}

unwatch() {
    [ -z "$watch" ] || { kill $reader 2>/dev/null; rm -rf "$watch"; }
}

detach_from() {
    if [ ! -e "$cdir/$pid" ] && [ ! -h "$cdir/$pid" ]; then
        echo "$me: $pid: not attached" >&2
        exit 1
    fi
    rm -f "$cdir/$pid" || refuse "$cdir/$pid: cannot be removed"
    exit 0
}
