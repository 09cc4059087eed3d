#!/usr/bin/env bash
# Installs the Debian package into a throwaway copy of this machine and checks
# what it sets up, what removal keeps and what purge takes away; runs lintian
# on it first.
#
# The copy is an overlay of the root file system with a tmpfs on top, inside
# private mount and network namespaces: the real dpkg and maintainer scripts
# run there, nothing reaches the machine itself, and the service program can
# use the default settings' ports on a loopback of its own. systemd is not the
# init here, so the scripts' start and stop are skipped (as on any machine
# without a running systemd); the unit is checked with systemd-analyze verify
# instead. Needs root.
#
# usage: deb-test.sh <tarnwick_*.deb>
set -euo pipefail
deb=$(realpath "$1")
if [ "$(id -u)" != 0 ] || ! unshare -mn true 2>/dev/null; then
    echo "needs root and mount namespaces: skipped"
    exit 77
fi

echo "--- lintian"
lintian --fail-on error "$deb" 2> >(grep -v "running with root privileges" >&2)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export DEB=$deb WORK=$work
unshare -mn --propagation private bash -euo pipefail -c '
    fail() { echo "FAILED: $*"; exit 1; }
    mount -t tmpfs tmpfs "$WORK"
    mkdir "$WORK/upper" "$WORK/work" "$WORK/root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$WORK/upper,workdir=$WORK/work" "$WORK/root"
    root=$WORK/root
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/tmp"
    mount -t tmpfs tmpfs "$root/run"
    # This machine may have its own data folder: the copy starts without one.
    rm -rf "$root/var/lib/Tarnwick"
    cp "$DEB" "$root/tmp/tarnwick.deb"
    ip link set lo up
    in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

    echo "--- install"
    in_root dpkg -i /tmp/tarnwick.deb
    for file in /usr/sbin/Tarnwick /usr/lib/systemd/system/TarnwickService.service \
                /usr/share/man/man8/Tarnwick.8.gz /usr/share/doc/tarnwick/copyright \
                /usr/share/doc/tarnwick/changelog.gz /usr/share/tarnwick/reflectors.ini; do
        [ -f "$root$file" ] || fail "$file missing"
    done
    for program in TarnwickConfig TarnwickGUI; do
        if dpkg-deb -c "$DEB" | grep -q "/usr/bin/$program\$"; then
            [ -f "$root/usr/share/man/man1/$program.1.gz" ] || fail "man page of $program missing"
            [ "$(in_root $program --version)" = "$program $(dpkg-deb -f "$DEB" Version)" ] \
                || fail "$program --version"
        fi
    done
    [ "$(in_root Tarnwick --version)" = "Tarnwick $(dpkg-deb -f "$DEB" Version)" ] || fail "--version"
    # The link may name /lib or /usr/lib, one folder on a merged /usr.
    [ "$(in_root readlink -f /etc/systemd/system/multi-user.target.wants/TarnwickService.service)" \
        = /usr/lib/systemd/system/TarnwickService.service ] || fail "unit not enabled"
    grep -qx "ExecStart=/usr/sbin/Tarnwick" "$root/usr/lib/systemd/system/TarnwickService.service" \
        || fail "unit does not run the installed program"
    cmp "$root/var/lib/Tarnwick/reflectors.ini" "$root/usr/share/tarnwick/reflectors.ini" \
        || fail "default settings not in place"
    in_root systemd-analyze verify /usr/lib/systemd/system/TarnwickService.service \
        || fail "systemd-analyze verify"

    echo "--- the installed service program on the default settings"
    # What systemd would start: the unit'"'"'s command, here on this namespace'"'"'s loopback.
    chroot "$root" /usr/sbin/Tarnwick &
    service=$!
    deadline=$((SECONDS + 30))
    until (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || fail "the default TCP reflector does not listen"
        kill -0 $service 2>/dev/null || fail "the service program ended"
        sleep 0.1
    done
    until grep -q "|LOG|Disconnect: 127.0.0.1: " "$root/var/lib/Tarnwick/log/Web.log" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || fail "no disconnect line in the log"
        sleep 0.1
    done
    kill -TERM $service
    wait $service || fail "the service program ended with status $?"

    echo "--- remove: settings and logs stay"
    echo "; kept" >>"$root/var/lib/Tarnwick/reflectors.ini"
    in_root dpkg -r tarnwick
    [ ! -e "$root/usr/sbin/Tarnwick" ] || fail "program left after removal"
    [ ! -e "$root/usr/lib/systemd/system/TarnwickService.service" ] || fail "unit left after removal"
    grep -q "; kept" "$root/var/lib/Tarnwick/reflectors.ini" || fail "settings lost on removal"
    [ -f "$root/var/lib/Tarnwick/log/Web.log" ] || fail "logs lost on removal"

    echo "--- install again over the kept settings"
    in_root dpkg -i /tmp/tarnwick.deb
    grep -q "; kept" "$root/var/lib/Tarnwick/reflectors.ini" || fail "settings replaced on reinstall"
    [ -L "$root/etc/systemd/system/multi-user.target.wants/TarnwickService.service" ] \
        || fail "not enabled after reinstall"

    echo "--- purge: everything goes"
    in_root dpkg -P tarnwick
    [ ! -e "$root/var/lib/Tarnwick" ] || fail "data folder left after purge"
    [ ! -L "$root/etc/systemd/system/multi-user.target.wants/TarnwickService.service" ] \
        || fail "enable link left after purge"
    ! ls "$root"/var/lib/systemd/deb-systemd-helper-enabled/ 2>/dev/null | grep -q Tarnwick \
        || fail "deb-systemd-helper state left after purge"
    in_root dpkg -s tarnwick >/dev/null 2>&1 && fail "package still known after purge"
    echo "Debian package: ok"
'
