#!/bin/sh
# The C++ layer's test programs built with another compiler at one standard,
# against this build's library and driver objects, then each test run in a
# process of its own, as ctest runs them.
# usage: other_compiler.sh COMPILER STD WORKDIR COMPILE_ARGS LINK_ARGS [FLAG | SOURCE]...
# COMPILE_ARGS and LINK_ARGS are response files; a FLAG (an argument that
# starts with -) applies to the sources after it. Exit 77 when COMPILER is missing.
set -u
cxx=$1 std=$2 work=$3 compile=$4 link=$5
shift 5
command -v "$cxx" > /dev/null 2>&1 || { echo "skipped: $cxx not found"; exit 77; }
rm -rf "$work" && mkdir -p "$work" || exit 1
flags= objects= n=0
for arg in "$@"; do
    case $arg in
    -*) flags="$flags $arg"; continue ;;
    esac
    n=$((n + 1))
    object=$work/$n.o
    # shellcheck disable=SC2086
    "$cxx" -std="$std" $flags @"$compile" -c "$arg" -o "$object" || { echo "$cxx -std=$std: $arg failed"; exit 1; }
    objects="$objects $object"
done
# shellcheck disable=SC2086
"$cxx" -std="$std" -o "$work/tests" $objects @"$link" || { echo "$cxx -std=$std: link failed"; exit 1; }

tests=$("$work/tests" --gtest_list_tests | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }') || exit 1
[ -n "$tests" ] || { echo "$cxx -std=$std: no tests"; exit 1; }
fail=0 ran=0
for t in $tests; do
    ran=$((ran + 1))
    if out=$("$work/tests" --gtest_filter="$t" 2>&1); then
        echo "$t: ok"
    else
        echo "$t: FAILED"; printf '%s\n' "$out"; fail=1
    fi
done
echo "$cxx -std=$std: $ran tests run"
exit $fail
