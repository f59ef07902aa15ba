#!/bin/sh
# The shipped library: exactly the names of the version script exported, and
# nothing imported beyond the libc calls it makes (no heap, no C++ runtime,
# no static constructors). A shared library also: its SONAME, only libc
# needed, and hardened as Debian builds its libraries (stack protector,
# RELRO, immediate binding, no executable stack, no text relocations).
# usage: abi_check.sh READELF LIBRARY VERSION-SCRIPT [LIBC-SONAME]
# (LIBC-SONAME: the one libc it may need, glibc's libc.so.6 unless named)
set -eu
readelf=$1 lib=$2 map=$3 libc=${4:-libc.so.6}
fail=0

case "$lib" in
*.a) archive=1 ;;
*) archive=0 ;;
esac

if [ $archive = 0 ]; then
    dynamic=$("$readelf" -d -W "$lib")
    soname=$(printf '%s\n' "$dynamic" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    needed=$(printf '%s\n' "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    [ "$soname" = libtarvish.so.1 ] || { echo "SONAME is '$soname'"; fail=1; }
    # Where the stack guard is a variable of the dynamic loader (MIPS, ARM),
    # the loader is needed too; it is in every process already.
    loader=
    "$readelf" --dyn-syms -W "$lib" | grep -q ' UND __stack_chk_guard' &&
        loader=$(printf '%s\n' "$needed" | tr ' ' '\n' | grep -E '^ld(-linux[-a-z0-9_]*)?\.so\.[0-9]+$' || true)
    [ "$needed" = "$libc ${loader:+$loader }" ] || { echo "NEEDED is '$needed'"; fail=1; }

    # No static constructors: the one init entry is the C runtime's own.
    pointer=8
    "$readelf" -h "$lib" | grep -q 'Class:.*ELF32' && pointer=4
    init=$(printf '%s\n' "$dynamic" | sed -n 's/.*(INIT_ARRAYSZ)[[:space:]]*\([0-9]*\).*/\1/p')
    [ "${init:-0}" -le $pointer ] || { echo "INIT_ARRAYSZ is $init: a static constructor"; fail=1; }

    # Hardening: -z relro -z now -z noexecstack, and position-independent code.
    segments=$("$readelf" -l -W "$lib")
    printf '%s\n' "$segments" | grep -q '^ *GNU_RELRO ' || { echo "no GNU_RELRO segment"; fail=1; }
    stack=$(printf '%s\n' "$segments" | awk '$1 == "GNU_STACK" { print $(NF - 1) }')
    [ "$stack" = RW ] || { echo "GNU_STACK is '${stack:-missing}', not RW"; fail=1; }
    printf '%s\n' "$dynamic" | grep -Eq '\(BIND_NOW\)|\(FLAGS(_1)?\).*[[:space:]]NOW' ||
        { echo "no BIND_NOW: linked without -z now"; fail=1; }
    ! printf '%s\n' "$dynamic" | grep -Eq '\(TEXTREL\)|\(FLAGS\).*TEXTREL' ||
        { echo "text relocations"; fail=1; }

    # Num: Value Size Type Bind Vis Ndx Name[@version]
    symbols=$("$readelf" --dyn-syms -W "$lib" |
        awk '$1 ~ /^[0-9]+:$/ && NF >= 8 { sub(/@.*/, "", $8); print $7, $5, $8 }')
else
    # Every member's symbol table; sections and files are not names.
    symbols=$("$readelf" -s -W "$lib" |
        awk '$1 ~ /^[0-9]+:$/ && NF >= 8 && $4 != "SECTION" && $4 != "FILE" { print $7, $5, $8 }')
fi

exported=$(printf '%s\n' "$symbols" | awk '$1 != "UND" && $1 != "ABS" && $2 != "LOCAL" { print $3 }' | sort -u)
listed=$(sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$map" | sort)
if [ "$exported" != "$listed" ]; then
    echo "exported symbols differ from $map (< listed, > exported):"
    work=$(mktemp -d)
    printf '%s\n' "$listed" > "$work/listed"
    printf '%s\n' "$exported" > "$work/exported"
    diff "$work/listed" "$work/exported" || true
    rm -rf "$work"
    fail=1
fi

# The stack protector's entries; fortified builds call the checking variants.
allowed=" open ioctl __errno_location strerror printf putchar putc stdout memcpy memset "
allowed="$allowed __stack_chk_fail __stack_chk_guard __printf_chk __memcpy_chk __memset_chk "
allowed="$allowed __cxa_finalize __gmon_start__ _ITM_registerTMCloneTable _ITM_deregisterTMCloneTable "
allowed="$allowed _GLOBAL_OFFSET_TABLE_ _gp_disp __gnu_local_gp "
imported=$(printf '%s\n' "$symbols" | awk '$1 == "UND" && $3 != "" { print $3 }' | sort -u)
for name in $imported; do
    case "$allowed" in
        *" $name "*) ;;
        *) echo "imports $name"; fail=1 ;;
    esac
done
case " $(echo $imported) " in
    *" __stack_chk_fail "*) ;;
    *) echo "no stack protector: __stack_chk_fail is never called"; fail=1 ;;
esac

[ $fail = 0 ] && echo "abi: $lib as expected"
exit $fail
