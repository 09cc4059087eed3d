#!/usr/bin/env bash
# Configures the Windows x86-64 cross-build in build/mingw64 (statically
# linked programs, tests run under Wine) and builds the given targets, or
# everything.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/mingw64 -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_CROSSCOMPILING_EMULATOR=wine >/dev/null
cmake --build build/mingw64 ${1:+--target "$@"}
