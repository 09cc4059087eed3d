#!/usr/bin/env bash
# Runs the tests of a mingw x86-64 build folder under Wine, in a fresh prefix
# inside that folder, with one persistent wineserver for the whole run (each
# test would otherwise wait seconds for its own server to exit).
# Further arguments go to ctest (e.g. -R Suite to run some of the tests).
set -euo pipefail
build=$(realpath "$1")
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# The window tests need a display: a private Xvfb for the run.
rm -f "$build/xvfb.display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$build/xvfb.display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$build/xvfb.display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$build/xvfb.display")"
wineserver -k 2>/dev/null || true
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineserver -p >/dev/null 2>&1
trap 'wineserver -k 2>/dev/null || true; kill $xvfb 2>/dev/null || true' EXIT
wineboot -i >/dev/null 2>&1
# Every window inside one virtual desktop: without a window manager Wine
# would wait on each top-level X window being shown and hidden.
wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1280x1024 /f >/dev/null 2>&1
# The first session's service manager keeps its database locked while it
# starts the prefix's own services; the service tests need a clean session.
wineserver -k
wineserver -p >/dev/null 2>&1
# The session's own processes (services.exe and the rest) start with the first
# Wine program and keep its standard handles: let that be this one, with its
# output on /dev/null, or ctest would wait for them on a test's pipe.
wineboot >/dev/null 2>&1 </dev/null
ctest --test-dir "$build" --output-on-failure --timeout 900 "${@:2}"
