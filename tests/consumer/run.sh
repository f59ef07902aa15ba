#!/bin/sh
# Build the consumer programs against an installed tree, as an integrator
# would (pkg-config or find_package), then run them under the simulator.
# prog_hpp uses the C++ layer, which the C header's flags find.
# usage: run.sh pkgconfig|cmake shared|static PREFIX SIM-PREFIX WORKDIR
# Environment: CC, CXX, CMAKE, READELF; for a target, TARVISH_TOOLCHAIN (a
# CMake toolchain file) and TARVISH_EMULATOR (e.g. "qemu-mips -L /usr/mips-linux-gnu").
set -eu
method=$1 linkage=$2 prefix=$3 simprefix=$4 work=$5
here=$(cd "$(dirname "$0")" && pwd)

pc=$(find "$prefix" -path '*/pkgconfig/tarvish.pc' | head -n 1)
[ -n "$pc" ] || { echo "no tarvish.pc under $prefix"; exit 1; }
libdir=$(dirname "$(dirname "$pc")")

rm -rf "$work" && mkdir -p "$work" && cd "$work"
case $method in
pkgconfig)
    # Only the installed tree's .pc files: never the host's.
    flags=$(PKG_CONFIG_LIBDIR=$(dirname "$pc") PKG_CONFIG_PATH= pkg-config --cflags --libs tarvish)
    rpath=
    [ "$linkage" = shared ] && rpath="-Wl,-rpath,$libdir"
    "$CC" -std=c99 -Wall -Wextra -Werror -o prog_c "$here/prog.c" $flags $rpath
    "$CXX" -std=c++11 -Wall -Wextra -Werror -o prog_cxx "$here/prog.cpp" $flags $rpath
    "$CXX" -std=c++17 -Wall -Wextra -Werror -o prog_hpp "$here/prog_hpp.cpp" $flags $rpath
    ;;
cmake)
    static=OFF
    [ "$linkage" = static ] && static=ON
    set -- -DCMAKE_PREFIX_PATH="$prefix" -DTARVISH_USE_STATIC_LIBS=$static
    if [ -n "${TARVISH_TOOLCHAIN:-}" ]; then
        set -- "$@" -DCMAKE_TOOLCHAIN_FILE="$TARVISH_TOOLCHAIN"
    else
        set -- "$@" -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX"
    fi
    "$CMAKE" -S "$here" -B build "$@" > configure.log 2>&1 || { cat configure.log; exit 1; }
    "$CMAKE" --build build > build.log 2>&1 || { cat build.log; exit 1; }
    mv build/prog_c build/prog_cxx build/prog_hpp .
    ;;
*)
    echo "unknown method $method"; exit 2 ;;
esac

fail=0
for prog in prog_c prog_cxx prog_hpp; do
    # The linkage asked for is the linkage obtained.
    if "$READELF" -d "$prog" | grep -q 'NEEDED.*\[libtarvish\.so\.1\]'; then got=shared; else got=static; fi
    [ "$got" = "$linkage" ] || { echo "$prog: linked $got, expected $linkage"; fail=1; continue; }

    if [ -n "${TARVISH_EMULATOR:-}" ]; then
        simlib=$(find "$simprefix" -name libtarvish-sim.so | head -n 1)
        [ -n "$simlib" ] || { echo "no libtarvish-sim.so under $simprefix"; exit 1; }
        $TARVISH_EMULATOR -E LD_PRELOAD="$simlib" "./$prog" > "$prog.out" 2>&1 || true
    else
        [ -x "$simprefix/bin/tarvish-sim" ] || { echo "no $simprefix/bin/tarvish-sim"; exit 1; }
        "$simprefix/bin/tarvish-sim" -- "./$prog" > "$prog.out" 2>&1 || true
    fi
    if grep -qx 'consumer: ok' "$prog.out"; then
        echo "$prog ($method, $linkage): ok"
    else
        echo "$prog ($method, $linkage) failed:"; cat "$prog.out"; fail=1
    fi
done
exit $fail
