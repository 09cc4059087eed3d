# Cross-build for 64-bit Windows with the POSIX-thread variant of mingw-w64
# (std::thread and std::mutex need it; the plain compiler name may be the
# win32-thread variant).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TARNWICK_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
