#!/usr/bin/env bash
# The service program under a real systemd: boots systemd as the init of a
# private container (PID, mount, UTS, IPC and control-group namespaces on this
# machine's own file system, with /run, /tmp, /var/lib, /opt and the unit
# folder private), then installs the service with "Tarnwick -install", starts
# it, relays 2,000 concurrent TCP connections and UDP datagrams through
# reflectors on ports below 1024, checks the logs (and their rotation), stops
# it, checks it is inactive, checks that nothing to start ends inactive and a
# broken settings file ends failed with status 78 and is not restarted, and
# uninstalls it. On the way: the service runs as an unprivileged user,
# "systemctl reload" and "Tarnwick -reload" read the settings again in the same
# process, and a broken file there (by reload or SIGHUP) changes nothing.
#
# Needs root, namespaces, a writable cgroup2 hierarchy and systemd; skipped
# (exit 77) where systemd cannot boot that way.
set -euo pipefail
exe=$(readlink -f "$1")
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "$*: skipped"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

[ "$(id -u)" = 0 ] || skip "needs root"
# A sanitizer's run-time needs system calls (ptrace for the leak check) that
# the unit's filter refuses by design; the unsanitized build runs this test.
if grep -qa __asan_init "$exe" || grep -qa __tsan_init "$exe"; then skip "sanitizer build"; fi
[ -x /lib/systemd/systemd ] || skip "systemd is not installed"
command -v unshare >/dev/null && command -v nsenter >/dev/null || skip "unshare/nsenter missing"
# The container's control-group tree: a child of a cgroup2 hierarchy we may write.
if [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then
    hierarchy=/sys/fs/cgroup
elif [ "$(stat -fc %T /sys/fs/cgroup/unified 2>/dev/null)" = cgroup2fs ]; then
    hierarchy=/sys/fs/cgroup/unified
else
    skip "no cgroup2 hierarchy"
fi
group=$hierarchy/tarnwick-e2e-$$
mkdir "$group" 2>/dev/null || skip "cgroup2 hierarchy not writable"

work=$(mktemp -d)
init=""
cleanup() {
    if [ -n "$init" ] && kill -0 "$init" 2>/dev/null; then
        nsenter -t "$init" -m -p systemctl poweroff 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$init" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$init" 2>/dev/null || true
    fi
    [ -n "${backends:-}" ] && kill "$backends" 2>/dev/null
    find "$group" -depth -type d -exec rmdir {} \; 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/boot.sh" <<'BOOT'
set -e
mount --make-rprivate /
mount -t proc proc /proc
for dir in /run /tmp /var/lib /opt /etc/systemd/system; do mount -t tmpfs tmpfs "$dir"; done
umount -R /sys/fs/cgroup 2>/dev/null || true
mount -t cgroup2 cgroup2 /sys/fs/cgroup
mkdir -p /opt/tarnwick
cp "$TARNWICK_EXE" /opt/tarnwick/Tarnwick
# A target of our own: the journal and nothing else of this machine's units.
cat >/etc/systemd/system/tarnwick-e2e.target <<'UNIT'
[Unit]
Description=Tarnwick end-to-end test
Wants=systemd-journald.socket systemd-journald.service
UNIT
export container=tarnwick-e2e
exec /lib/systemd/systemd --unit=tarnwick-e2e.target
BOOT
# Started from a shell moved into the container's group first.
TARNWICK_EXE=$exe sh -c "echo \$\$ >$group/cgroup.procs; exec unshare --pid --fork --mount --uts --ipc --cgroup bash $work/boot.sh" \
    </dev/null >"$work/boot.log" 2>&1 &
launcher=$!
for _ in $(seq 100); do
    init=$(pgrep -P $launcher -x systemd 2>/dev/null || true)
    [ -n "$init" ] && break
    sleep 0.1
done
[ -n "$init" ] || skip "systemd did not boot in a container here ($(cat "$work/boot.log"))"
inside() { nsenter -t "$init" -m -p -u -i -C "$@"; }
state=""
for _ in $(seq 200); do
    state=$(inside systemctl is-system-running 2>/dev/null || true)
    case "$state" in running|degraded) break ;; esac
    sleep 0.1
done
case "$state" in running|degraded) ;; *) skip "systemd in the container did not come up ($state)" ;; esac
echo "systemd is running as the container's init"

# Backends on this side: TCP echo and UDP echo on loopback (one network for both sides).
python3 "$here/systemd-e2e-traffic.py" backends "$work/ports" &
backends=$!
for _ in $(seq 100); do [ -s "$work/ports" ] && break; sleep 0.1; done
read -r tcp_backend udp_backend <"$work/ports" || fail "backends did not start"
# Reflector ports below 1024 (the unit's one capability), free on this machine.
read -r tcp_port udp_port < <(python3 "$here/systemd-e2e-traffic.py" lowports)
settings="[Reflectors]
Web=
Dns=
[Web]
Enabled=1
Type=0
MappedHost=127.0.0.1
MappedPort=$tcp_backend
[Web.Bindings]
Web.Bindings.0=
[Web.Bindings.0]
IP=127.0.0.1
Port=$tcp_port
[Dns]
Enabled=1
Type=1
MappedHost=127.0.0.1
MappedPort=$udp_backend
[Dns.Bindings]
Dns.Bindings.0=
[Dns.Bindings.0]
IP=127.0.0.1
Port=$udp_port"

out=$(inside /opt/tarnwick/Tarnwick -install 2>&1) || fail "install: $out"
inside systemctl cat TarnwickService.service >/dev/null || fail "systemd does not know the unit"
inside systemd-analyze security TarnwickService.service | tail -n 1

# Logging and rotation: a log just under 1 MiB is rotated by the first lines.
inside mkdir -p /var/lib/Tarnwick/log
printf '%s\n' "$settings" | inside tee /var/lib/Tarnwick/reflectors.ini >/dev/null
inside sh -c 'head -c 1048000 /dev/zero | tr "\0" "x" >/var/lib/Tarnwick/log/Web.log'

out=$(inside systemctl start TarnwickService 2>&1) || fail "start: $out $(inside journalctl -u TarnwickService --no-pager | tail)"
[ "$(inside systemctl is-active TarnwickService)" = active ] || fail "not active after start"
limit=$(inside systemctl show -p LimitNOFILE --value TarnwickService)
pid=$(inside systemctl show -p MainPID --value TarnwickService)
# The unit asks for LimitNOFILE; the container's own hard limit may cap it.
read -r soft hard < <(inside awk '/Max open files/ {print $4, $5}' /proc/"$pid"/limits)
[ "$soft" = "$hard" ] && [ "$soft" -ge 8192 ] || fail "open files limit $soft/$hard (unit: $limit)"
# systemctl status shows how many reflectors run and their connections.
status_line() { inside systemctl show -p StatusText --value TarnwickService; }
for _ in $(seq 50); do [ "$(status_line)" = "2 of 2 reflectors running, 0 connections" ] && break; sleep 0.1; done
[ "$(status_line)" = "2 of 2 reflectors running, 0 connections" ] || fail "status line: $(status_line)"

python3 "$here/systemd-e2e-traffic.py" clients "$tcp_port" "$udp_port" 2000 || fail "traffic"

logs=$(inside sh -c 'cat /var/lib/Tarnwick/log/Web.log.1 /var/lib/Tarnwick/log/Web.log | grep -a -c "|LOG|Connect: "') || true
[ "$logs" -ge 2000 ] || fail "connect lines: $logs"
inside test -f /var/lib/Tarnwick/log/Web.log.1 || fail "log not rotated"
inside grep -q "|LOG|Starting Dns" /var/lib/Tarnwick/log/Dns.log || fail "UDP reflector log"

# An unprivileged user of its own, with the one capability it needs.
[ "$(inside stat -c %u /proc/"$pid")" != 0 ] || fail "the service runs as root"
inside grep -q "^CapAmb:.*0000000000000400$" /proc/"$pid"/status || fail "ambient capabilities: $(inside grep CapAmb /proc/"$pid"/status)"
# systemctl reload: a reflector added to the file starts, the others run on in
# the same process; the reload job ends when the reload has.
extra_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
extended="${settings/$'Dns=\n'/$'Dns=\nExtra=\n'}
[Extra]
MappedHost=127.0.0.1
MappedPort=$tcp_backend
[Extra.Bindings]
Extra.Bindings.0=
[Extra.Bindings.0]
IP=127.0.0.1
Port=$extra_port"
printf '%s\n' "$extended" | inside tee /var/lib/Tarnwick/reflectors.ini >/dev/null
out=$(inside systemctl reload TarnwickService 2>&1) || fail "reload: $out $(inside journalctl -u TarnwickService --no-pager | tail)"
[ "$(inside systemctl show -p MainPID --value TarnwickService)" = "$pid" ] || fail "the reload restarted the service"
python3 -c "import socket, sys; socket.create_connection(('127.0.0.1', $extra_port), 5)" || fail "the reflector added by the reload does not serve"
reload_logged() {
    local journal
    journal=$(inside journalctl -u TarnwickService --no-pager) || return 1
    grep -q "Reload: Extra: started" <<<"$journal" && grep -q "1 reflector(s) changed, 2 left as they were" <<<"$journal"
}
for _ in $(seq 50); do reload_logged && break; sleep 0.1; done
reload_logged || fail "the reload is not in the journal"
out=$(inside /opt/tarnwick/Tarnwick -reload 2>&1) || fail "-reload: $out"
[ "$out" = "$(printf 'Web: unchanged\nDns: unchanged\nExtra: unchanged')" ] || fail "-reload said: $out"
# A broken file: the reload fails, nothing changes, and SIGHUP says the same
# in the journal; the service runs on in the same process.
printf '[Reflectors]\n=\n' | inside tee /var/lib/Tarnwick/reflectors.ini >/dev/null
if inside systemctl reload TarnwickService 2>/dev/null; then fail "a broken file reloaded"; fi
inside systemctl kill -s HUP TarnwickService
broken_logged() {
    local journal
    journal=$(inside journalctl -u TarnwickService -p err --no-pager) || return 1
    [ "$(grep -c "Reload failed: Settings file /var/lib/Tarnwick/reflectors.ini: Name has not been specified" <<<"$journal")" -ge 2 ]
}
for _ in $(seq 50); do broken_logged && break; sleep 0.1; done
broken_logged || fail "the failed reloads are not in the journal as errors"
[ "$(inside systemctl show -p ActiveState --value TarnwickService)" = active ] || fail "a failed reload stopped the service"
[ "$(inside systemctl show -p MainPID --value TarnwickService)" = "$pid" ] || fail "a failed reload restarted the service"
python3 -c "import socket, sys; socket.create_connection(('127.0.0.1', $extra_port), 5)" || fail "a failed reload stopped a reflector"

inside systemctl stop TarnwickService || fail "stop"
[ "$(inside systemctl show -p ActiveState --value TarnwickService)" = inactive ] || fail "not inactive after stop"
[ "$(inside systemctl show -p Result --value TarnwickService)" = success ] || fail "stop result"

# Nothing that can start (its address is not this machine's): a clean stop,
# not a failure, and the journal says why at warning level.
printf '[Reflectors]\nElsewhere=\n[Elsewhere]\nMappedPort=9\n[Elsewhere.Bindings]\nElsewhere.Bindings.0=\n[Elsewhere.Bindings.0]\nIP=192.0.2.1\nPort=81\n' |
    inside tee /var/lib/Tarnwick/reflectors.ini >/dev/null
# A log root made meanwhile (a desktop program's) is the service's after its start.
inside sh -c 'echo "made by root" >/var/lib/Tarnwick/log/Elsewhere.log'
out=$(inside systemctl start TarnwickService 2>&1) || fail "start with nothing to start reported: $out"
[ "$(inside stat -c %u /var/lib/Tarnwick/log/Elsewhere.log)" = "$(inside stat -c %u /var/lib/Tarnwick/)" ] ||
    fail "a log made by root is not handed to the service"
inside grep -q "Starting Elsewhere" /var/lib/Tarnwick/log/Elsewhere.log || fail "the service could not write a log made by root"
for _ in $(seq 100); do
    [ "$(inside systemctl show -p ActiveState --value TarnwickService)" = inactive ] && break
    sleep 0.1
done
[ "$(inside systemctl show -p ActiveState --value TarnwickService)" = inactive ] || fail "not inactive"
[ "$(inside systemctl show -p Result --value TarnwickService)" = success ] || fail "nothing to start is not success"
bind_logged() {
    local journal
    journal=$(inside journalctl -u TarnwickService -p warning --no-pager) || return 1
    grep -q 'Reflector "Elsewhere" did not start: Could not bind socket 192.0.2.1:81: ' <<<"$journal" &&
        grep -q "None of the 1 enabled reflector(s) started: the service stops" <<<"$journal"
}
for _ in $(seq 50); do bind_logged && break; sleep 0.2; done
bind_logged || fail "the failed bind is not in the journal as a warning"

# A broken settings file: failed once with status 78, not restarted, with the
# file and the reason in the journal at error level.
printf '[Reflectors]\n=\n' | inside tee /var/lib/Tarnwick/reflectors.ini >/dev/null
if inside systemctl start TarnwickService 2>/dev/null; then fail "a failure on start was reported as started"; fi
[ "$(inside systemctl show -p Result --value TarnwickService)" = exit-code ] || fail "failure on start result"
[ "$(inside systemctl show -p ExecMainStatus --value TarnwickService)" = 78 ] || fail "status of a broken file"
# A restart would be "activating (auto-restart)" now; failed means none comes.
[ "$(inside systemctl show -p ActiveState --value TarnwickService)" = failed ] || fail "a broken file is restarted"
[ "$(inside systemctl show -p NRestarts --value TarnwickService)" = 0 ] || fail "restarts of a broken file"
# The journal may store the line a moment after the unit has failed. The
# journal is read whole before the search: grep -q ending the pipe early
# would fail journalctl with SIGPIPE, and the pipeline with it.
failure_logged() {
    local journal
    journal=$(inside journalctl -u TarnwickService -p err --no-pager) || return 1
    grep -q "Service failed on start: Settings file /var/lib/Tarnwick/reflectors.ini: Name has not been specified" \
        <<<"$journal"
}
for _ in $(seq 50); do failure_logged && break; sleep 0.2; done
failure_logged || fail "the failure is not in the journal as an error"
inside systemctl stop TarnwickService
inside systemctl reset-failed TarnwickService 2>/dev/null || true

out=$(inside /opt/tarnwick/Tarnwick -uninstall 2>&1) || fail "uninstall: $out"
if inside systemctl cat TarnwickService.service >/dev/null 2>&1; then fail "unit left after uninstall"; fi
echo "systemd end to end: ok"
