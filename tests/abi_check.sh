#!/bin/sh
# The shipped library: its SONAME, only libc needed, exactly the names of the
# version script exported, and nothing imported beyond the libc calls it makes
# (no heap, no C++ runtime, no static constructors).
# usage: abi_check.sh READELF LIBRARY VERSION-SCRIPT
set -eu
readelf=$1 lib=$2 map=$3
fail=0

dynamic=$("$readelf" -d -W "$lib")
soname=$(printf '%s\n' "$dynamic" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
needed=$(printf '%s\n' "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
[ "$soname" = libtarvish.so.1 ] || { echo "SONAME is '$soname'"; fail=1; }
[ "$needed" = "libc.so.6 " ] || { echo "NEEDED is '$needed'"; fail=1; }

# No static constructors: the one init entry is the C runtime's own.
pointer=8
"$readelf" -h "$lib" | grep -q 'Class:.*ELF32' && pointer=4
init=$(printf '%s\n' "$dynamic" | sed -n 's/.*(INIT_ARRAYSZ)[[:space:]]*\([0-9]*\).*/\1/p')
[ "${init:-0}" -le $pointer ] || { echo "INIT_ARRAYSZ is $init: a static constructor"; fail=1; }

# Num: Value Size Type Bind Vis Ndx Name[@version]
symbols=$("$readelf" --dyn-syms -W "$lib" | awk '$1 ~ /^[0-9]+:$/ && NF >= 8 { sub(/@.*/, "", $8); print $7, $5, $8 }')
exported=$(printf '%s\n' "$symbols" | awk '$1 != "UND" && $1 != "ABS" && $2 != "LOCAL" { print $3 }' | sort)
listed=$(sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$map" | sort)
if [ "$exported" != "$listed" ]; then
    echo "exported symbols differ from $map:"
    printf '%s\n' "$exported" > exported.txt
    printf '%s\n' "$listed" > listed.txt
    diff listed.txt exported.txt || true
    fail=1
fi

allowed=" open ioctl __errno_location strerror printf putchar putc stdout memcpy memset "
allowed="$allowed __cxa_finalize __gmon_start__ _ITM_registerTMCloneTable _ITM_deregisterTMCloneTable "
for name in $(printf '%s\n' "$symbols" | awk '$1 == "UND" && $3 != "" { print $3 }'); do
    case "$allowed" in
        *" $name "*) ;;
        *) echo "imports $name"; fail=1 ;;
    esac
done

[ $fail = 0 ] && echo "abi: $lib as expected"
exit $fail
