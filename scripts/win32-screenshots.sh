#!/usr/bin/env bash
# Takes the README's pictures of the Windows windows: the window tests' exe of
# a mingw x86-64 build folder runs under Wine on a private Xvfb (one virtual
# desktop) and saves each window as PNG into docs/screenshots/.
# Usage: scripts/win32-screenshots.sh [build folder, default build/mingw64]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/mingw64}")
out=$(realpath -m docs/screenshots)
mkdir -p "$out"
cmake --build "$build" --target win32_window_tests >/dev/null
export WINEPREFIX="$build/screenshot-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
rm -f "$build/screenshot.display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$build/screenshot.display" >/dev/null 2>&1 &
xvfb=$!
trap 'wineserver -k 2>/dev/null || true; kill $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$build/screenshot.display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$build/screenshot.display")"
if [ ! -d "$WINEPREFIX" ]; then
    wineboot -i >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1280x1024 /f >/dev/null 2>&1
    wineserver -k
fi
TARNWICK_SCREENSHOTS="Z:${out//\//\\}" wine "$build/tests/win32_window_tests.exe" \
    --gtest_filter='Win32ScreenshotsTest.*' </dev/null
ls "$out"/win32-*.png
