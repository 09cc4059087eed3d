#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the Linux build, a
# sanitizer build, and the Windows builds (x86-64 tested under Wine, 32-bit x86
# built only). Fails on the first failing stage.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

step() { printf '\n=== %s ===\n' "$*"; }

step "Installing packages"
scripts/install-deps.sh

step "Linux build and tests"
scripts/build.sh
ctest --test-dir build/linux --output-on-failure -j"$jobs" --timeout 600

step "Debian packages: lintian, install, upgrade, remove and purge in a throwaway root"
cmake --build build/linux --target package >/dev/null
tests/package/deb-test.sh build/linux/packages/tarnwick_*_amd64.deb $(ls build/linux/packages/tarnwick-gui_*_amd64.deb 2>/dev/null) || [ $? = 77 ]

step "Sanitizer build (address, undefined behaviour) and tests"
# Without the vptr check: its run-time probes memory through a pipe of its own,
# and the tests that use up the process's descriptors on purpose then get
# reports of objects that are perfectly fine.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_BUILD_GUI=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer -fno-sanitize-recover=all" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build/asan
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan --output-on-failure -j"$jobs" --timeout 900

step "Thread sanitizer build and the network tests"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_BUILD_GUI=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build build/tsan --target portmap_tests platform_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build/tsan --output-on-failure \
    -R '^(ServingModels/TcpMapper|TcpMapper|UdpMapper|UdpSessions\.|IPv6|ConnectionMemory|Synchronize|Ring|EventLoop\.)' --timeout 900

step "Windows x86 (32-bit) cross-build"
cmake -S . -B build/mingw32 -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake" -DTARNWICK_BUILD_TESTS=ON >/dev/null
cmake --build build/mingw32

step "Windows x86-64 cross-build and tests under Wine"
scripts/build-windows.sh
scripts/wine-tests.sh build/mingw64

step "Windows service program under Wine's service control manager"
python3 tests/e2e/wine-service-test.py build/mingw64/programs/Tarnwick.exe build/mingw64/service-e2e \
    build/mingw64/tests/send_service_control.exe

step "Windows installer under Wine: install, upgrade, uninstall"
cmake --build build/mingw64 --target msi
python3 tests/package/msi-test.py build/mingw64 build/mingw64/msi-e2e
