#!/bin/sh
# Code that runs inside other people's processes on the device needs libc
# alone: every symbol the CHECKED objects or archives take from outside is
# defined by themselves, by the archives they link, by the C library, by the
# compiler's static support library (libgcc.a, linked into the object that
# takes it), or, in a sanitized build, by the sanitizer's runtime. Anything
# of the C++ runtime fails by name. With READELF set (unsanitized builds: the
# sanitizers add their own), none may have a static constructor either.
# CHECKED must define a symbol matching MUST_DEFINE, so that a broken or
# empty input cannot pass.
# Usage: [READELF=readelf] libc_only.sh NM LIBC_SO LIBGCC_A MUST_DEFINE "CHECKED[;CHECKED...]" [LINKED_ARCHIVE...]
set -eu
nm=$1 libc=$2 libgcc=$3 must=$4 list=$5
shift 5

names() { awk 'NF >= 2 { sub(/@.*/, "", $1); print $1 }' | sort -u; }
: > checked.defined
: > undefined
old=$IFS
IFS=';'
for item in $list; do
    IFS=$old
    "$nm" -P -g --defined-only "$item" >> checked.defined
    "$nm" -P -g -u "$item" >> undefined
    # The guest core's one function at load (the process id, the fork handlers) alone.
    case $item in */guest.cpp.o) ;; *)
    if [ -n "${READELF:-}" ] && "$READELF" -S -W "$item" | grep -qE '\.(init_array|ctors)'; then
        echo "a static constructor in $item"; exit 1
    fi ;;
    esac
done
IFS=$old
{ cat checked.defined; [ $# -eq 0 ] || "$nm" -P -g --defined-only "$@"; } | names > defined
names < undefined > undefined.names && mv undefined.names undefined
# libc_nonshared.a is libc's too: the linker script libc.so links it (pthread_atfork, at_quick_exit).
nonshared=$(dirname "$libc")/libc_nonshared.a
{ "$nm" -P -D --defined-only "$libc"; "$nm" -P -g --defined-only "$libgcc" 2>/dev/null
  [ ! -f "$nonshared" ] || "$nm" -P -g --defined-only "$nonshared" 2>/dev/null; } | names > system

names < checked.defined | grep -q -E "$must" || { echo "nothing matching $must in $list"; exit 1; }

comm -23 undefined defined > outside
status=0
if grep -E '^(_Z|__cxa_|__gxx_|_Unwind_|__dynamic_cast)' outside > runtime; then
    echo "C++ runtime symbols in $list:"; sed 's/^/  /' runtime; status=1
fi
# Linker-defined symbols, and the sanitizers' hooks.
grep -v -E '^(_Z|__cxa_|__gxx_|_Unwind_|__dynamic_cast|_GLOBAL_OFFSET_TABLE_$|_gp_disp$|__gnu_local_gp$|__(asan|ubsan|tsan|sanitizer)_)' outside |
    comm -23 - system > foreign || true
if [ -s foreign ]; then
    echo "not defined by $libc or $libgcc:"; sed 's/^/  /' foreign; status=1
fi
[ $status -ne 0 ] || echo "$(wc -l < outside) symbols from outside, none of the C++ runtime: $(tr '\n' ' ' < outside)"
exit $status
