#!/bin/sh
# The trace preloaded on a device needs libc alone: it NEEDS libc and at
# most the dynamic loader (which some targets' libc needs), and leaves no
# symbol of the C++ runtime or its unwinder for another library to define.
# With LIBC (a libc's SONAME: musl's libc.so, which is its loader too), it
# needs that alone.
# Usage: libc_only.sh READELF NM LIBRARY [LIBC]
readelf=$1 nm=$2 lib=$3 libc=${4:-}
fail=0
needed=$("$readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if [ -n "$libc" ]; then
    [ "$needed" = "$libc" ] || { echo "$lib needs '$(echo $needed)', not $libc alone"; fail=1; }
else
    echo "$needed" | grep -q '^libc\.so' || { echo "$lib does not need libc"; fail=1; }
    for name in $needed; do
        case $name in
        libc.so.* | ld.so.* | ld-*.so.*) ;;
        *) echo "$lib needs $name"; fail=1 ;;
        esac
    done
fi
# Mangled names, the C++ ABI's entry points (but those libc defines) and the unwinder's.
runtime=$("$nm" -D --undefined-only "$lib" | awk '{ sub(/@.*/, "", $NF); print $NF }' |
    grep -E '^(_Z|__cxa_|__gxx_|_Unwind_)' | grep -v -E '^__cxa_(atexit|finalize|thread_atexit_impl)$')
if [ -n "$runtime" ]; then
    echo "$lib leaves symbols of the C++ runtime undefined:"
    echo "$runtime"
    fail=1
fi
exit $fail
