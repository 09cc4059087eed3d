#!/usr/bin/env bash
# Builds the installer from the build's Tarnwick.wxs; run in the build folder,
# since wixl reads the files by paths relative to it.
#
# usage: build-msi.sh <Tarnwick.wxs> <version> <output .msi>
#
# wixl has no attributes for a permanent component or one that never
# overwrites, so the default settings' component gets them in the built
# database: Permanent (16) keeps the settings file through uninstall and
# upgrade, NeverOverwrite (128) leaves an existing one in place.
set -euo pipefail
wxs=$1 version=$2 msi=$3
mkdir -p "$(dirname "$msi")"
wixl -a x64 -D ProductVersion="$version" -o "$msi" "$wxs"
msibuild "$msi" -q "UPDATE Component SET Attributes = 144 WHERE Component = 'DefaultSettings'"
