#!/bin/sh
# tarvish.hpp as users compile it: header_use.cpp at C++17 and C++20, with
# and without exceptions, warnings as errors; then each must-fail case of
# header_use.cpp (built without exceptions) fails, with the text its line
# quotes among the diagnostics.
# usage: compile_check.sh SOURCE_DIR COMPILER; exit 77 when COMPILER is missing.
set -u
source=$1 cxx=$2
command -v "$cxx" > /dev/null 2>&1 || { echo "skipped: $cxx not found"; exit 77; }
unit=$source/tests/cpp/header_use.cpp
warnings="-Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wold-style-cast -Werror"
case $("$cxx" --version 2>/dev/null | head -n 1) in
*clang*) warnings="$warnings -Wdocumentation" ;;
esac
fail=0
for std in c++17 c++20; do
    for exceptions in -fexceptions -fno-exceptions; do
        # shellcheck disable=SC2086
        if out=$("$cxx" -std=$std $exceptions -fsyntax-only $warnings -I"$source/include" "$unit" 2>&1); then
            echo "$cxx -std=$std $exceptions: ok"
        else
            echo "$cxx -std=$std $exceptions: failed"; echo "$out"; fail=1
        fi
    done
done
cases=$(sed -n 's|^#.*TARVISH_MUST_FAIL == \([0-9]*\) // "\([^"]*\)".*|\1 \2|p' "$unit")
[ -n "$cases" ] || { echo "no must-fail cases in $unit"; exit 1; }
echo "$cases" | while read -r n text; do
    if out=$("$cxx" -std=c++17 -fno-exceptions -fsyntax-only -I"$source/include" -DTARVISH_MUST_FAIL="$n" "$unit" 2>&1); then
        echo "case $n compiled, expected a failure: $text"; exit 1
    elif ! printf '%s\n' "$out" | grep -qF "$text"; then
        echo "case $n failed without \"$text\":"; printf '%s\n' "$out" | head -n 20; exit 1
    fi
    echo "case $n: refused, \"$text\""
done || fail=1
exit $fail
