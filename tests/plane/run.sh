#!/bin/sh
# run.sh PYTHON MODULE WORK: one pytest module against OpenWrt's management plane.
# Status 77 (skipped), with one line, where the plane cannot run here.
python=$1 module=$2 work=$3
if [ -n "${TARVISH_PLANE_MISSING:-}" ]; then
    echo "skipped: $TARVISH_PLANE_MISSING"
    exit 77
fi
if [ "$(id -u)" != 0 ]; then
    echo "skipped: ubusd lets only root publish objects without root-owned ACL files: run as root"
    exit 77
fi
if ! "$python" -c 'import pytest' 2>/dev/null; then
    echo "skipped: pytest is not installed for $python (Debian: python3-pytest)"
    exit 77
fi
for daemon in sbin/ubusd sbin/rpcd bin/ubus bin/uhttpd; do
    [ -x "$TARVISH_PLANE_PREFIX/$daemon" ] || { echo "no $daemon in $TARVISH_PLANE_PREFIX"; exit 1; }
done
rm -rf "$work" && mkdir -p "$work/tmp" || exit 1
export TMPDIR="$work/tmp" PYTHONPYCACHEPREFIX="$work/pycache"
exec "$python" -m pytest -p no:cacheprovider -q -rs --basetemp="$work/basetemp" "$module"
