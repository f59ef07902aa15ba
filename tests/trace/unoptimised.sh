#!/bin/sh
# The trace built unoptimised (CMAKE_BUILD_TYPE=Debug) with CC and CXX needs
# libc alone too: at -O0 the Driver base's own vtable is kept, with all it
# names. A device-only build of SOURCE in WORK.
# Usage: unoptimised.sh SOURCE WORK CC CXX READELF NM
set -eu
source=$1 work=$2 cc=$3 cxx=$4 readelf=$5 nm=$6
rm -rf "$work"
CC=$cc CXX=$cxx cmake -S "$source" -B "$work" -DCMAKE_BUILD_TYPE=Debug -DTARVISH_DEVICE_ONLY=ON \
    -DTARVISH_TESTS=OFF > "$work.log" 2>&1 || { cat "$work.log"; exit 1; }
cmake --build "$work" --target tarvish_trace -j4 >> "$work.log" 2>&1 || { cat "$work.log"; exit 1; }
sh "$source/tests/trace/libc_only.sh" "$readelf" "$nm" "$work/trace/libtarvish-trace.so"
