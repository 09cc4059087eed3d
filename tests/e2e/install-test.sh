#!/usr/bin/env bash
# Installs and removes the service unit in a private mount namespace, with an
# empty folder mounted over the system unit folder, so the machine's own units
# are never touched. Needs root (for the namespace); skipped otherwise.
set -euo pipefail
exe=$1
if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
    echo "needs root and mount namespaces: skipped"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/dir with space"
cp "$exe" "$work/dir with space/Tarnwick"
cp "$exe" "$work/Tarnwick"
export WORK=$work
unshare -m bash -euo pipefail -c '
    mkdir -p /etc/systemd/system
    mount -t tmpfs tmpfs /etc/systemd/system
    units=/etc/systemd/system
    fail() { echo "FAILED: $*"; exit 1; }

    out=$("$WORK/dir with space/Tarnwick" -Install 2>&1) || fail "install: $out"
    [ "$out" = "Service installed successfully" ] || fail "install message: $out"
    expected="[Unit]
Description=Tarnwick Service
After=network.target

[Service]
Type=notify
ExecStart=\"$WORK/dir with space/Tarnwick\"

[Install]
WantedBy=multi-user.target"
    [ "$(cat $units/TarnwickService.service)" = "$expected" ] || fail "unit: $(cat $units/TarnwickService.service)"
    [ "$(readlink $units/multi-user.target.wants/TarnwickService.service)" = "$units/TarnwickService.service" ] \
        || fail "enable link"

    # Over an existing unit: the error, also when silent; the unit stays.
    if out=$("$WORK/Tarnwick" /SILENT /install 2>&1); then fail "second install succeeded"; fi
    [ "$out" = "Service \"Tarnwick Service\" failed to install with error: \"File exists\"" ] || fail "exists: $out"
    grep -q "dir with space" $units/TarnwickService.service || fail "unit replaced"

    # Uninstall (install wins when both are given, so test that first).
    if out=$("$WORK/Tarnwick" -uninstall -install 2>&1); then fail "install over existing succeeded"; fi
    out=$("$WORK/Tarnwick" /UNINSTALL /silent 2>&1) || fail "uninstall: $out"
    [ -z "$out" ] || fail "silent uninstall said: $out"
    [ ! -e $units/TarnwickService.service ] || fail "unit left"
    [ ! -L $units/multi-user.target.wants/TarnwickService.service ] || fail "link left"
    if out=$("$WORK/Tarnwick" -uninstall 2>&1); then fail "second uninstall succeeded"; fi
    [ "$out" = "Service \"Tarnwick Service\" failed to uninstall with error: \"No such file or directory\"" ] \
        || fail "missing: $out"

    # A path without a blank is written bare; a longer word is no switch.
    out=$("$WORK/Tarnwick" -install 2>&1) || fail "bare install: $out"
    grep -qx "ExecStart=$WORK/Tarnwick" $units/TarnwickService.service || fail "bare path"
    "$WORK/Tarnwick" -uninstall >/dev/null
    echo "install and uninstall: ok"
'
