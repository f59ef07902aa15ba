#!/bin/sh
# The objects of the layers loaded into other people's programs import
# nothing of the C++ runtime: no name it mangles that they do not define
# themselves (operator new and delete, std::, typeinfo, vtables), nor its
# ABI's support (__cxa_*, __gxx_*). With a readelf, none has a static
# constructor either.
# usage: libc_alone.sh NM READELF|- "OBJECT;OBJECT;..."
set -eu
nm=$1 readelf=$2
IFS=';'
# shellcheck disable=SC2086
set -- $3
unset IFS
[ $# -gt 0 ] || { echo "no objects"; exit 1; }

imports=$(
    { "$nm" --defined-only "$@" | awk 'NF == 3 { print "D", $3 }'
      "$nm" -u "$@" | awk 'NF == 2 && $1 == "U" { print "U", $2 }'; } |
    awk '$1 == "D" { defined[$2] } $1 == "U" { used[$2] }
         END { for (s in used) if (!(s in defined) && s ~ /^(_Z|__cxa_|__gxx_)/) print s }' | sort)
fail=0
if [ -n "$imports" ]; then
    echo "imports of the C++ runtime:"
    printf '%s\n' "$imports" | sed 's/^/    /'
    fail=1
fi
if [ "$readelf" != - ]; then
    for object in "$@"; do
        if "$readelf" -S -W "$object" | grep -qE '\.(init_array|ctors)'; then
            echo "a static constructor: $object"
            fail=1
        fi
    done
fi
[ $fail = 0 ] && echo "libc alone: $# objects"
exit $fail
