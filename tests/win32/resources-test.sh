#!/usr/bin/env bash
# The resources of a Windows program as windres and the manifest's text show
# them: icon, version information (file 1.0.1.0, product 1.0.0.0, names) and
# the manifest (execution level, common controls 6, the five compatibility
# entries, per-monitor DPI awareness).
# Usage: resources-test.sh WINDRES EXE DESCRIPTION LEVEL
set -euo pipefail
windres=$1 exe=$2 description=$3 level=$4
name=$(basename "$exe")
rc=$("$windres" -i "$exe" -O rc)
fail=0
expect() { # text to find, where
    if ! grep -qF -- "$1" <<<"$2"; then
        echo "$name: missing: $1"
        fail=1
    fi
}
expect '1 14 /* RT_GROUP_ICON */' "$rc"
expect 'FILEVERSION 1, 0, 1, 0' "$rc"
expect 'PRODUCTVERSION 1, 0, 0, 0' "$rc"
expect "VALUE \"FileDescription\", \"$description\"" "$rc"
expect "VALUE \"OriginalFilename\", \"$name\"" "$rc"
expect 'VALUE "ProductName", "Tarnwick"' "$rc"
expect 'VALUE "InternalName", "Tarnwick"' "$rc"
expect 'VALUE "Comments", "TCP and UDP port reflector"' "$rc"
expect '1 24 /* RT_MANIFEST */' "$rc"
manifest=$(tr -d '\0' <"$exe" | awk '/<assembly /,/<\/assembly>/')
expect "requestedExecutionLevel level=\"$level\" uiAccess=\"false\"" "$manifest"
expect 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' "$manifest"
for id in e2011457-1546-43c5-a5fe-008deee3d3f0 35138b9a-5d96-4fbd-8e2d-a2440225f93a \
    4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38 1f676c76-80e1-4239-95bb-83d0f6d0da78 \
    8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a; do
    expect "<supportedOS Id=\"{$id}\"/>" "$manifest"
done
expect 'PerMonitorV2' "$manifest"
[ "$fail" = 0 ] && echo "$name: icon, version information and manifest as expected"
exit "$fail"
