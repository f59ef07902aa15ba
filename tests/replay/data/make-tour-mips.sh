#!/bin/sh
# Makes tour-mips.rec: scripts/demo's tour recorded on the 32-bit big-endian
# MIPS target under qemu, each tarvishctl with the trace and the simulator
# preloaded, the ONU shared through one state file. Needs the native and
# the mips presets built:  tests/replay/data/make-tour-mips.sh > tour-mips.rec
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd -P)
native=$root/build/native/stage mips=$root/build/mips
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$native/bin/tarvish-sim" --state="$work/onu.json" -- true
cat > "$work/tarvishctl" <<WRAP
#!/bin/sh
exec qemu-mips -L /usr/mips-linux-gnu -E LD_PRELOAD="$mips/stage/lib/libtarvish-trace.so:$mips/stage/lib/libtarvish-sim.so" \
    -E LD_LIBRARY_PATH="$mips" -E TARVISH_SIM_STATE="$work/onu.json" -E TARVISH_RECORD_FILE="$work/tour.rec" \
    -E TARVISH_PROFILE="$root/sim/profile.json" "$mips/stage/bin/tarvishctl" "\$@"
WRAP
chmod +x "$work/tarvishctl"
tour=$(sed -n "/^tour='$/,/^'$/p" "$root/scripts/demo" | sed '1d;$d')
PATH=$work:$PATH sh -c "$tour" demo > /dev/null
cat "$work/tour.rec"
