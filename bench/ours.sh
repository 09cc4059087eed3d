#!/bin/sh
# Start script of the service program for the forwarder benchmark in
# ../shared/bench (see its README): one reflector of the asked kind, written
# in the real settings format to a data folder of its own, run in the
# foreground as systemd would run it.
#   OURS_BIN=build/linux/programs/Tarnwick ./bench.py --forwarders ...,ours=/path/to/bench/ours.sh
set -eu
: "${OURS_BIN:?set OURS_BIN to the Tarnwick binary}"
case "$PROTO" in
tcp) type=0 ;;
udp) type=1 ;;
*) exit 3 ;;
esac
# OURS_UDP_SESSIONS=1 (set by ours-session.sh) puts a UDP reflector in
# session mode.
sessions=
[ "${OURS_UDP_SESSIONS:-}" = 1 ] && sessions=UDPSessions=1
# OURS_ALLOWED_CLIENTS (set by ours-allowed.sh) restricts the reflector's
# clients to a list.
allowed=
[ -n "${OURS_ALLOWED_CLIENTS:-}" ] && allowed="AllowedClients=$OURS_ALLOWED_CLIENTS"
mkdir -p "$WORKDIR/Tarnwick"
cat >"$WORKDIR/Tarnwick/reflectors.ini" <<CONF
[Reflectors]
Bench=

[Bench]
Enabled=1
Type=$type
MappedPort=$BACKEND_PORT
MappedHost=$BACKEND_HOST
$sessions
$allowed

[Bench.Bindings]
Bench.Bindings.0=

[Bench.Bindings.0]
IP=$LISTEN_HOST
Port=$LISTEN_PORT
CONF
TARNWICK_COMMON_APPDATA="$WORKDIR" "$OURS_BIN" >"$WORKDIR/ours.log" 2>&1 &
echo $! >"$PIDFILE"
