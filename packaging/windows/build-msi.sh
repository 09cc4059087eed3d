#!/usr/bin/env bash
# Builds the installer from the build's Tarnwick.wxs; run in the build folder,
# since wixl reads the files by paths relative to it.
#
# usage: build-msi.sh <Tarnwick.wxs> <version> <output .msi>
#
# What wixl cannot express is set in the built database:
# - it has no attributes for a permanent component or one that never
#   overwrites: the default settings' component gets Permanent (16), which
#   keeps the settings file through uninstall and upgrade, and
#   NeverOverwrite (128), which leaves an existing one in place;
# - its RemoveFolder takes no folder of its own: the Start-menu folder's
#   removal is pointed at that folder (no such row without desktop programs).
set -euo pipefail
wxs=$1 version=$2 msi=$3
mkdir -p "$(dirname "$msi")"
wixl -a x64 -D ProductVersion="$version" -o "$msi" "$wxs"
msibuild "$msi" -q "UPDATE Component SET Attributes = 144 WHERE Component = 'DefaultSettings'" \
    -q "UPDATE RemoveFile SET DirProperty = 'ProgramMenuDir' WHERE FileKey = 'ProgramMenuDir'"
