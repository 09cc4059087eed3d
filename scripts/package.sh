#!/usr/bin/env bash
# Builds the packages: the Debian packages from the Linux build and the
# Windows installer from the Windows x86-64 cross-build. They land in
# build/linux/packages/tarnwick_<version>_amd64.deb (the service),
# build/linux/packages/tarnwick-gui_<version>_amd64.deb (the desktop programs) and
# build/mingw64/packages/Tarnwick-<version>-x64.msi.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
cmake --build build/linux --target package
scripts/build-windows.sh msi
ls build/linux/packages/*.deb build/mingw64/packages/*.msi
