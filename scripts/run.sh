#!/usr/bin/env bash
# Runs the reflector service in the foreground on the default settings file
# (/var/lib/Tarnwick/reflectors.ini, or under $TARNWICK_COMMON_APPDATA). When
# no settings file exists yet, the example one is put there first; an existing
# file is never touched. Ctrl-C (or SIGTERM) stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
data="${TARNWICK_COMMON_APPDATA:-/var/lib}/Tarnwick"
if [ ! -e "$data/reflectors.ini" ]; then
    mkdir -p "$data"
    cp -n examples/reflectors.ini "$data/reflectors.ini"
    echo "No settings yet: copied examples/reflectors.ini to $data/reflectors.ini"
fi
echo "Running the reflectors of $data/reflectors.ini; logs in $data/log/. Ctrl-C stops."
exec build/linux/programs/Tarnwick
