#!/usr/bin/env bash
# Renders every window and dialog of the desktop programs under Xvfb into
# docs/screenshots/ (shown in the README), at 1x and, for two windows, 2x
# scale; then checks that TarnwickConfig and TarnwickGUI start and stay up on
# a display of their own. Rerunnable: builds first, replaces the images.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >/dev/null
out=docs/screenshots
mkdir -p "$out"
shots=build/linux/tests/tarnwick_screenshots
export QT_QPA_PLATFORM=xcb
xvfb-run -a -s "-screen 0 1280x1024x24" "$shots" "$out"
QT_SCALE_FACTOR=2 xvfb-run -a -s "-screen 0 2560x2048x24" "$shots" "$out/2x" >/dev/null
mv "$out/2x/gui-running.png" "$out/gui-running@2x.png"
mv "$out/2x/config-reflectors.png" "$out/config-reflectors@2x.png"
rm -rf "$out/2x"

# Both programs start from this build and keep running until stopped.
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
mkdir -p "$data/Tarnwick" && cp examples/reflectors.ini "$data/Tarnwick/"
for program in TarnwickConfig TarnwickGUI; do
    TARNWICK_COMMON_APPDATA=$data xvfb-run -a sh -c "build/linux/programs/$program & pid=\$!; sleep 3; kill -0 \$pid && kill \$pid && echo $program started and ran"
done
