#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the Windows stage need.
# Safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
    ca-certificates cmake ninja-build g++ pkg-config make \
    libgtest-dev libgmock-dev googletest libsystemd-dev libasio-dev \
    g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix \
    wine64 wine \
    python3 python3-dbusmock python3-prometheus-client dbus-daemon iproute2 util-linux procps systemd \
    wireguard-tools wireguard-go \
    qt6-base-dev qt6-base-dev-tools libgl-dev librsvg2-bin fonts-dejavu-core \
    xvfb xauth pkexec icoutils \
    dpkg-dev lintian wixl msitools nlohmann-json3-dev tcpdump >/dev/null
