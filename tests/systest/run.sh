#!/bin/sh
# run.sh PYTHON WORK TEST...: pytest on the TESTs (module paths or node ids) with the systest
# plugin, in WORK made afresh. Status 77 (skipped), with one line, where pytest is missing.
python=$1 work=$2
shift 2
if ! "$python" -c 'import pytest' 2>/dev/null; then
    echo "skipped: pytest is not installed for $python (Debian: python3-pytest)"
    exit 77
fi
rm -rf "${work:?}" && mkdir -p "$work/tmp" || exit 1
export TMPDIR="$work/tmp" PYTHONPYCACHEPREFIX="$work/pycache"
export PYTHONPATH="$(dirname "$0")${PYTHONPATH:+:$PYTHONPATH}"
exec "$python" -m pytest -p systest -p no:cacheprovider -q -rs --basetemp="$work/basetemp" "$@"
