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
#   removal is pointed at that folder (no such row without desktop programs);
# - its major upgrade leaves out the version itself: the upgrade row gets
#   VersionMaxInclusive (512), so a rebuilt package of the same version
#   replaces the installed one instead of installing beside it;
# - it writes no file versions: each program gets the file version of its
#   version information (the version with a fourth field of 0), and no hash,
#   which versioned files do not have;
# - it has no recovery actions: the service restarts 5 s after a first and a
#   second failure within a day, then stays stopped (MsiServiceConfigFailureActions),
#   and a start that reports a failure counts as one, not only a crash
#   (MsiServiceConfig, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG);
# - it has no permissions: C:\ProgramData\Tarnwick gets SYSTEM and
#   Administrators full control and Users read and execute (LockPermissions).
set -euo pipefail
wxs=$1 version=$2 msi=$3
mkdir -p "$(dirname "$msi")"
wixl -a x64 -D ProductVersion="$version" -o "$msi" "$wxs"
msibuild "$msi" -q "UPDATE Component SET Attributes = 144 WHERE Component = 'DefaultSettings'" \
    -q "UPDATE RemoveFile SET DirProperty = 'ProgramMenuDir' WHERE FileKey = 'ProgramMenuDir'"
for program in Tarnwick TarnwickConfig TarnwickGUI; do
    msibuild "$msi" -q "UPDATE \`File\` SET \`Version\` = '$version.0' WHERE \`File\` = '$program.exe'" \
        -q "DELETE FROM \`MsiFileHash\` WHERE \`File_\` = '$program.exe'"
done

tables=$(mktemp -d)
trap 'rm -rf "$tables"' EXIT
# The upgrade row's attributes are part of its key: the table is rewritten.
msiinfo export "$msi" Upgrade |
    awk -F'\t' 'BEGIN { OFS = "\t" } NR > 3 && $7 ~ /^WIX_UPGRADE_DETECTED\r?$/ { $5 = $5 + 512 } { print }' \
    >"$tables/Upgrade.idt"
tab=$'\t'
cat >"$tables/MsiServiceConfigFailureActions.idt" <<IDT
MsiServiceConfigFailureActions${tab}Name${tab}Event${tab}ResetPeriod${tab}RebootMessage${tab}Command${tab}Actions${tab}DelayActions${tab}Component_
s72${tab}s255${tab}i2${tab}I4${tab}L255${tab}L255${tab}S255${tab}S255${tab}s72
MsiServiceConfigFailureActions${tab}MsiServiceConfigFailureActions
TarnwickServiceRecovery${tab}TarnwickService${tab}1${tab}86400${tab}${tab}${tab}1[~]1[~]0${tab}5000[~]5000[~]0${tab}ServiceProgram
IDT
cat >"$tables/MsiServiceConfig.idt" <<IDT
MsiServiceConfig${tab}Name${tab}Event${tab}ConfigType${tab}Argument${tab}Component_
s72${tab}s255${tab}i2${tab}i4${tab}S0${tab}s72
MsiServiceConfig${tab}MsiServiceConfig
TarnwickServiceFailureFlag${tab}TarnwickService${tab}1${tab}4${tab}1${tab}ServiceProgram
IDT
# GENERIC_ALL; GENERIC_READ | GENERIC_EXECUTE (0xA0000000 as a signed number).
cat >"$tables/LockPermissions.idt" <<IDT
LockObject${tab}Table${tab}Domain${tab}User${tab}Permission
s72${tab}s32${tab}S255${tab}s255${tab}I4
LockPermissions${tab}LockObject${tab}Table${tab}Domain${tab}User
DATADIR${tab}CreateFolder${tab}${tab}SYSTEM${tab}268435456
DATADIR${tab}CreateFolder${tab}${tab}Administrators${tab}268435456
DATADIR${tab}CreateFolder${tab}${tab}Users${tab}-1610612736
IDT
msibuild "$msi" -i "$tables/Upgrade.idt" -i "$tables/MsiServiceConfigFailureActions.idt" \
    -i "$tables/MsiServiceConfig.idt" -i "$tables/LockPermissions.idt" \
    -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('MsiConfigureServices', 'VersionNT >= 600', 5850)"
