#!/bin/sh
# run.sh PYTHON MODULE WORK: one pytest module against OpenWrt's management plane.
# Status 77 (skipped), with one line, where the plane cannot run here.
python=$1 module=$2 work=$3
. "$(dirname "$0")/ready.sh"
if [ "$(id -u)" != 0 ]; then
    echo "skipped: ubusd lets only root publish objects without root-owned ACL files: run as root"
    exit 77
fi
exec sh "$(dirname "$0")/../systest/run.sh" "$python" "$work" "$module"
