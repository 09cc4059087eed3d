#!/usr/bin/env bash
# Installs the Debian packages into a throwaway copy of this machine and checks
# what they set up, what an upgrade, removal and purge do; runs lintian on
# them first.
#
# The copy is an overlay of the root file system with a tmpfs on top, inside
# private mount and network namespaces: the real dpkg and maintainer scripts
# run there, nothing reaches the machine itself, and the service program can
# use the default settings' ports on a loopback of its own. systemd is not the
# init here, so the scripts' start, restart and stop go to stand-ins that
# record them, and the service program is run the way the unit runs it (an
# unprivileged user with only CAP_NET_BIND_SERVICE); the unit itself is
# checked with systemd-analyze verify and security. What needs a running
# systemd (the dynamic user, the restart policy's effect, the journal's
# priority field) is not checked here.
#
# usage: deb-test.sh <tarnwick_*.deb> [<tarnwick-gui_*.deb>]
set -euo pipefail
deb=$(realpath "$1")
gui=${2:+$(realpath "$2")}
if [ "$(id -u)" != 0 ] || ! unshare -mn true 2>/dev/null; then
    echo "needs root and mount namespaces: skipped"
    exit 77
fi

echo "--- lintian"
for package in "$deb" ${gui:+"$gui"}; do
    out=$(lintian --fail-on error --display-info "$package" 2>&1 | grep -v "running with root privileges" || true)
    echo "$out"
    # The tags a package built here must not earn, info level included.
    for tag in hardening-no-bindnow hardening-no-fortify-functions unstripped-binary-or-object \
               systemd-service-file-missing-documentation-key desktop-entry-lacks-keywords-entry \
               desktop-entry-contains-more-than-one-main-category; do
        if grep -q " $tag" <<<"$out"; then echo "FAILED: lintian $tag"; exit 1; fi
    done
    if grep -q "^E: " <<<"$out"; then echo "FAILED: lintian errors"; exit 1; fi
done
# The service package does without Qt and the desktop.
if dpkg-deb -f "$deb" Depends | grep -qi "qt6\|libgl\|pkexec"; then
    echo "FAILED: the service package depends on: $(dpkg-deb -f "$deb" Depends)"
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export DEB=$deb GUI=$gui WORK=$work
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
    rm -rf "$root/var/lib/Tarnwick" "$root/var/lib/private/Tarnwick"
    cp "$DEB" "$root/tmp/tarnwick.deb"
    [ -z "$GUI" ] || cp "$GUI" "$root/tmp/tarnwick-gui.deb"
    ip link set lo up
    in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
    unit=/usr/lib/systemd/system/TarnwickService.service
    data=/var/lib/Tarnwick

    if [ -n "$GUI" ]; then
        echo "--- the desktop package alone is refused"
        if in_root dpkg -i /tmp/tarnwick-gui.deb >/dev/null 2>&1; then fail "tarnwick-gui installed without tarnwick"; fi
        in_root dpkg -P tarnwick-gui >/dev/null
    fi

    echo "--- install the service package alone"
    in_root dpkg -i /tmp/tarnwick.deb
    for file in /usr/sbin/Tarnwick $unit /usr/share/man/man8/Tarnwick.8.gz /usr/share/doc/tarnwick/copyright \
                /usr/share/doc/tarnwick/changelog.gz /usr/share/tarnwick/reflectors.ini; do
        [ -f "$root$file" ] || fail "$file missing"
    done
    for file in /usr/bin/TarnwickConfig /usr/bin/TarnwickGUI /usr/share/polkit-1/actions/org.tarnwick.policy; do
        [ ! -e "$root$file" ] || fail "$file comes with the service package"
    done
    [ "$(in_root Tarnwick --version)" = "Tarnwick $(dpkg-deb -f "$DEB" Version)" ] || fail "--version"
    # The link may name /lib or /usr/lib, one folder on a merged /usr.
    [ "$(in_root readlink -f /etc/systemd/system/multi-user.target.wants/TarnwickService.service)" = $unit ] \
        || fail "unit not enabled"
    cmp "$root$data/reflectors.ini" "$root/usr/share/tarnwick/reflectors.ini" || fail "default settings not in place"

    echo "--- the unit: least privilege, no restart on a broken file"
    for line in "ExecStart=/usr/sbin/Tarnwick" "ExecReload=/usr/sbin/Tarnwick -reload" "Documentation=man:Tarnwick(8)" "DynamicUser=yes" "User=tarnwick" \
                "StateDirectory=Tarnwick" "AmbientCapabilities=CAP_NET_BIND_SERVICE" \
                "CapabilityBoundingSet=CAP_NET_BIND_SERVICE" "RestartPreventExitStatus=78" "Restart=on-failure"; do
        grep -qxF "$line" "$root$unit" || fail "unit lacks $line"
    done
    out=$(in_root systemd-analyze verify $unit 2>&1) || fail "systemd-analyze verify: $out"
    [ -z "$out" ] || fail "systemd-analyze verify complains: $out"
    in_root systemd-analyze security --offline=true --threshold=15 $unit >/dev/null \
        || fail "exposure above 1.5: $(in_root systemd-analyze security --offline=true $unit | tail -n 1)"

    echo "--- the installed service program as the unit runs it, on the default settings"
    # An unprivileged user with the one capability, on a data folder of its own.
    chroot "$root" chown -R 65534:65534 $data
    as_service() {
        chroot "$root" setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all,+net_bind_service \
            --ambient-caps=-all,+net_bind_service --bounding-set=-all,+net_bind_service /usr/sbin/Tarnwick "$@"
    }
    # Its process id, for the signals, is that of the program itself.
    (exec chroot "$root" setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all,+net_bind_service \
        --ambient-caps=-all,+net_bind_service --bounding-set=-all,+net_bind_service /usr/sbin/Tarnwick) \
        >/dev/null 2>"$WORK/service.err" &
    service=$!
    trap "kill $service 2>/dev/null || true" EXIT
    deadline=$((SECONDS + 30))
    until (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || fail "the default TCP reflector does not listen: $(cat "$WORK/service.err")"
        kill -0 $service 2>/dev/null || fail "the service program ended: $(cat "$WORK/service.err")"
        sleep 0.1
    done
    until grep -q "|LOG|Disconnect: 127.0.0.1: " "$root$data/log/Web.log" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || fail "no disconnect line in the log"
        sleep 0.1
    done
    # The default UDP reflector took its port too, which is not mDNS'"'"' 5353.
    ss -Huln | grep -q "127.0.0.1:8053 " || fail "the default UDP reflector does not listen on 8053"
    ! ss -Huln | grep -q ":5353 " || fail "something listens on 5353"

    # SIGHUP reads the settings again and leaves it running.
    kill -HUP $service
    until grep -q "Settings read again from .*: 0 reflector(s) changed, 2 left as they were" "$WORK/service.err"; do
        [ $SECONDS -lt $deadline ] || fail "nothing said on SIGHUP"
        sleep 0.1
    done
    kill -0 $service 2>/dev/null || fail "SIGHUP ended the service program"
    (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null || fail "not listening after SIGHUP"

    # A second one finds the ports taken: the reflectors name binding and reason.
    as_service 2>"$WORK/second.err" || fail "a start with nothing to run ended with status $?"
    grep -qxF "TarnwickService: Reflector \"Web\" did not start: Could not bind socket 127.0.0.1:8080: Address already in use" \
        "$WORK/second.err" || fail "no line for the failed bind: $(cat "$WORK/second.err")"
    grep -qxF "TarnwickService: None of the 2 enabled reflector(s) started: the service stops" "$WORK/second.err" \
        || fail "no line for nothing started: $(cat "$WORK/second.err")"
    kill -TERM $service
    wait $service || fail "the service program ended with status $?"

    # A broken settings file: status 78, which the unit does not restart, and the file named.
    cp "$root$data/reflectors.ini" "$WORK/settings"
    printf "[Reflectors]\n=\n" >"$root$data/reflectors.ini"
    status=0
    as_service 2>"$WORK/broken.err" || status=$?
    [ $status = 78 ] || fail "a broken settings file ended with status $status"
    grep -qxF "TarnwickService: Service failed on start: Settings file $data/reflectors.ini: Name has not been specified" \
        "$WORK/broken.err" || fail "broken file: $(cat "$WORK/broken.err")"
    cp "$WORK/settings" "$root$data/reflectors.ini"

    echo "--- upgrade: the service runs on until one restart on the new files"
    # Stand-ins for a running systemd, recording what the scripts ask of it.
    mkdir -p "$root/run/systemd/system" "$root/tmp/fake"
    for tool in deb-systemd-invoke systemctl; do
        printf "#!/bin/sh\necho \"$tool \$*\" >>/tmp/fake/calls\n" >"$root/tmp/fake/$tool"
        chmod +x "$root/tmp/fake/$tool"
    done
    with_systemd() { chroot "$root" env -i PATH=/tmp/fake:/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
    with_systemd dpkg -i /tmp/tarnwick.deb >/dev/null
    [ "$(grep deb-systemd-invoke "$root/tmp/fake/calls")" = "deb-systemd-invoke restart TarnwickService.service" ] \
        || fail "upgrade asked systemd for: $(cat "$root/tmp/fake/calls")"
    rm "$root/tmp/fake/calls"

    if [ -n "$GUI" ]; then
        echo "--- both packages together"
        in_root dpkg -i /tmp/tarnwick.deb /tmp/tarnwick-gui.deb
        for program in TarnwickConfig TarnwickGUI; do
            [ -f "$root/usr/share/man/man1/$program.1.gz" ] || fail "man page of $program missing"
            [ "$(in_root $program --version)" = "$program $(dpkg-deb -f "$GUI" Version)" ] || fail "$program --version"
            [ -f "$root/usr/share/applications/$program.desktop" ] || fail "desktop entry of $program missing"
        done
        [ -f "$root/usr/share/doc/tarnwick-gui/copyright" ] || fail "copyright of tarnwick-gui missing"
        # Each polkit action names an installed program, so pkexec shows its own message.
        policy=$root/usr/share/polkit-1/actions/org.tarnwick.policy
        paths=$(sed -n "s|.*key=\"org.freedesktop.policykit.exec.path\">\(.*\)</annotate>.*|\1|p" "$policy")
        [ "$paths" = "$(printf "/usr/bin/TarnwickConfig\n/usr/bin/TarnwickGUI")" ] || fail "polkit paths: $paths"
        for path in $paths; do [ -x "$root$path" ] || fail "polkit names $path, which is not installed"; done
        in_root dpkg -r tarnwick-gui
        [ ! -e "$policy" ] || fail "polkit action left after removal"
    fi

    echo "--- remove: settings and logs stay"
    echo "; kept" >>"$root$data/reflectors.ini"
    with_systemd dpkg -r tarnwick
    [ "$(grep deb-systemd-invoke "$root/tmp/fake/calls")" = "deb-systemd-invoke stop TarnwickService.service" ] \
        || fail "removal asked systemd for: $(cat "$root/tmp/fake/calls")"
    rm -r "$root/run/systemd/system"
    [ ! -e "$root/usr/sbin/Tarnwick" ] || fail "program left after removal"
    [ ! -e "$root$unit" ] || fail "unit left after removal"
    grep -q "; kept" "$root$data/reflectors.ini" || fail "settings lost on removal"
    [ -f "$root$data/log/Web.log" ] || fail "logs lost on removal"

    echo "--- install again over the kept settings"
    in_root dpkg -i /tmp/tarnwick.deb
    grep -q "; kept" "$root$data/reflectors.ini" || fail "settings replaced on reinstall"
    [ -L "$root/etc/systemd/system/multi-user.target.wants/TarnwickService.service" ] \
        || fail "not enabled after reinstall"

    echo "--- purge: everything goes"
    # Where the service ran under systemd, the folder lies in /var/lib/private.
    mkdir -p "$root/var/lib/private/Tarnwick"
    in_root dpkg -P tarnwick
    [ ! -e "$root$data" ] || fail "data folder left after purge"
    [ ! -e "$root/var/lib/private/Tarnwick" ] || fail "private data folder left after purge"
    [ ! -L "$root/etc/systemd/system/multi-user.target.wants/TarnwickService.service" ] \
        || fail "enable link left after purge"
    ! ls "$root"/var/lib/systemd/deb-systemd-helper-enabled/ 2>/dev/null | grep -q Tarnwick \
        || fail "deb-systemd-helper state left after purge"
    in_root dpkg -s tarnwick >/dev/null 2>&1 && fail "package still known after purge"
    echo "Debian packages: ok"
'
