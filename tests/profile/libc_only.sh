#!/bin/sh
# The profile reader needs libc alone: every symbol its objects take from
# outside is defined by the libraries it links (the command table), by the
# C library, by the compiler's static support library (libgcc.a, linked into
# the object that takes it), or, in a sanitized build, by the sanitizer's
# runtime. Anything of the C++ runtime fails by name.
# Usage: libc_only.sh NM LIBC_SO LIBGCC_A ARCHIVE [LINKED_ARCHIVE...]
set -eu
nm=$1 libc=$2 libgcc=$3 archive=$4
shift 3

names() { awk 'NF >= 2 { sub(/@.*/, "", $1); print $1 }' | sort -u; }
"$nm" -P -g --defined-only "$@" | names > defined
"$nm" -P -g -u "$archive" | names > undefined
{ "$nm" -P -D --defined-only "$libc"; "$nm" -P -g --defined-only "$libgcc" 2>/dev/null; } | names > system

# A vacuous pass would hide a broken archive.
grep -q '^_ZN7profile5parse' defined || { echo "no profile::parse in $archive"; exit 1; }

comm -23 undefined defined > outside
status=0
if grep -E '^(_Z|__cxa_|__gxx_|_Unwind_|__dynamic_cast)' outside > runtime; then
    echo "C++ runtime symbols in $archive:"; sed 's/^/  /' runtime; status=1
fi
# Linker-defined symbols, and the sanitizers' hooks.
grep -v -E '^(_Z|__cxa_|__gxx_|_Unwind_|__dynamic_cast|_GLOBAL_OFFSET_TABLE_$|_gp_disp$|__gnu_local_gp$|__(asan|ubsan|tsan|sanitizer)_)' outside |
    comm -23 - system > foreign || true
if [ -s foreign ]; then
    echo "not defined by $libc or $libgcc:"; sed 's/^/  /' foreign; status=1
fi
[ $status -ne 0 ] || echo "$(wc -l < outside) symbols from outside, none of the C++ runtime: $(tr '\n' ' ' < outside)"
exit $status
