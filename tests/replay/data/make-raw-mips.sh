#!/bin/sh
# Makes raw-mips.rec: a statistics fetch recorded without a profile on the
# 32-bit big-endian MIPS target under qemu (the simulator plays its own), so
# that its entries are kept raw. Needs the native and the mips presets built:
#   tests/replay/data/make-raw-mips.sh > raw-mips.rec
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd -P)
native=$root/build/native/stage mips=$root/build/mips
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$native/bin/tarvish-sim" --state="$work/onu.json" -- true
run() {
    env -u TARVISH_PROFILE qemu-mips -L /usr/mips-linux-gnu \
        -E LD_PRELOAD="$mips/stage/lib/libtarvish-trace.so:$mips/stage/lib/libtarvish-sim.so" \
        -E LD_LIBRARY_PATH="$mips" -E TARVISH_SIM_STATE="$work/onu.json" -E TARVISH_RECORD_FILE="$work/raw.rec" \
        "$mips/stage/bin/tarvishctl" "$@" >/dev/null 2>&1
}
run stats gather 0
run stats pon 4 --entry-size=12
cat "$work/raw.rec"
