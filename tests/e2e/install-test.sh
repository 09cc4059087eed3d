#!/usr/bin/env bash
# Installs and removes the service unit in a private mount namespace, with an
# empty folder mounted over the system unit folder, so the machine's own units
# are never touched. Every unit written is checked with systemd-analyze
# (verify, and security against an exposure threshold). Needs root (for the
# namespace) and systemd-analyze; skipped otherwise.
set -euo pipefail
exe=$1
if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
    echo "needs root and mount namespaces: skipped"
    exit 77
fi
if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze is not installed: skipped"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for dir in "dir with space" "100%" "" $'new\nline' $'tab\there' 'quote"d' "single'quote" 'back\slash' 'dollar$HOME'; do
    mkdir -p "$work/$dir"
    cp "$exe" "$work/$dir/Tarnwick"
done
export WORK=$work
cat >"$work/inner.sh" <<'INNER'
    mkdir -p /etc/systemd/system
    mount -t tmpfs tmpfs /etc/systemd/system
    units=/etc/systemd/system
    unit=$units/TarnwickService.service
    link=$units/multi-user.target.wants/TarnwickService.service
    marker="# Installed by Tarnwick; its uninstall removes this unit."
    fail() { echo "FAILED: $*"; exit 1; }
    # The unit as systemd reads it: no complaint, and hardened enough. The
    # man page it names comes with the package, not with "-install".
    check_unit() {
        [ "$(head -n 1 $unit)" = "$marker" ] || fail "marker: $(head -n 1 $unit)"
        out=$(systemd-analyze verify --man=no $unit 2>&1) || fail "verify: $out"
        [ -z "$out" ] || fail "verify complains: $out"
        out=$(systemd-analyze security --offline=true --threshold=15 $unit 2>&1) || fail "security: $out"
        grep -qx "Description=Tarnwick Service" $unit || fail "description"
        [ "$(readlink $link)" = "$unit" ] || fail "enable link"
    }

    out=$("$WORK/dir with space/Tarnwick" -Install 2>&1) || fail "install: $out"
    [ "$out" = "Service installed successfully" ] || fail "install message: $out"
    grep -qx "ExecStart=\"$WORK/dir with space/Tarnwick\"" $unit || fail "quoted path: $(grep ExecStart $unit)"
    grep -qx "ExecReload=\"$WORK/dir with space/Tarnwick\" -reload" $unit || fail "reload: $(grep ExecReload $unit)"
    check_unit
    systemd-analyze security --offline=true $unit | tail -n 1

    # Over an existing unit: the error, also when silent; the unit stays.
    if out=$("$WORK/Tarnwick" /SILENT /install 2>&1); then fail "second install succeeded"; fi
    [ "$out" = "Service \"Tarnwick Service\" failed to install with error: \"File exists\"" ] || fail "exists: $out"
    grep -q "dir with space" $unit || fail "unit replaced"

    # Uninstall (install wins when both are given, so test that first).
    if out=$("$WORK/Tarnwick" -uninstall -install 2>&1); then fail "install over existing succeeded"; fi
    out=$("$WORK/Tarnwick" /UNINSTALL /silent 2>&1) || fail "uninstall: $out"
    [ -z "$out" ] || fail "silent uninstall said: $out"
    [ ! -e $unit ] || fail "unit left"
    [ ! -L $link ] || fail "link left"
    if out=$("$WORK/Tarnwick" -uninstall 2>&1); then fail "second uninstall succeeded"; fi
    [ "$out" = "Service \"Tarnwick Service\" failed to uninstall with error: \"No such file or directory\"" ] \
        || fail "missing: $out"

    # A path without a blank is written bare; a longer word is no switch. An
    # enable link left behind without its unit does not stand in the way.
    mkdir -p $units/multi-user.target.wants
    ln -s $unit $link
    out=$("$WORK/Tarnwick" -install 2>&1) || fail "bare install over a stale link: $out"
    grep -qx "ExecStart=$WORK/Tarnwick" $unit || fail "bare path"
    check_unit
    "$WORK/Tarnwick" -uninstall >/dev/null

    # "%" is a specifier to systemd: doubled, so the path reads back as it is.
    out=$("$WORK/100%/Tarnwick" -install 2>&1) || fail "install with %: $out"
    grep -qx "ExecStart=$WORK/100%%/Tarnwick" $unit || fail "percent: $(grep ExecStart $unit)"
    check_unit
    "$WORK/Tarnwick" -uninstall >/dev/null

    # What systemd cannot read back as it stands is refused, and nothing is written.
    for dir in $'new\nline' $'tab\there' 'quote"d' "single'quote" 'back\slash' 'dollar$HOME'; do
        if out=$("$WORK/$dir/Tarnwick" -install -silent 2>&1); then fail "installed from $dir"; fi
        case "$out" in
            "Service \"Tarnwick Service\" failed to install with error: \""*) ;;
            *) fail "refusal of $dir: $out" ;;
        esac
        [ ! -e $unit ] && [ ! -L $link ] || fail "written for $dir"
    done

    # A unit this program did not write is left as it is, enabled.
    printf "[Service]\nExecStart=/bin/true\n" >$unit
    ln -s $unit $link
    if out=$("$WORK/Tarnwick" -uninstall 2>&1); then fail "removed a unit not ours"; fi
    [ "$out" = "Service \"Tarnwick Service\" failed to uninstall with error: \"$unit was not installed by Tarnwick: it is left as it is\"" ] \
        || fail "not ours: $out"
    [ -f $unit ] && [ -L $link ] || fail "a unit not ours was touched"
    rm -f $unit $link

    # A unit of that name known to systemd elsewhere (a package's, in /usr/lib)
    # is neither shadowed nor later disabled: the install refuses.
    mount -t tmpfs tmpfs /usr/lib/systemd/system
    printf "[Service]\nExecStart=/bin/true\n" >/usr/lib/systemd/system/TarnwickService.service
    if out=$("$WORK/Tarnwick" -install -silent 2>&1); then fail "installed over a packaged unit"; fi
    [ "$out" = "Service \"Tarnwick Service\" failed to install with error: \"systemd already knows TarnwickService.service from /usr/lib/systemd/system/TarnwickService.service (installed by a package?); remove that one first\"" ] \
        || fail "packaged unit: $out"
    [ ! -e $unit ] && [ ! -L $link ] || fail "written over a packaged unit"
    umount /usr/lib/systemd/system
    echo "install and uninstall: ok"
INNER
unshare -m bash -euo pipefail "$work/inner.sh"
