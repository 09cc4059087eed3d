#!/bin/sh
# As ours.sh, with the UDP reflector in session mode (UDPSessions=1): the
# peer to compare it with is the bench's nginx-session forwarder.
#   OURS_BIN=build/linux/programs/Tarnwick ./bench.py --only udp-rr \
#       --forwarders direct,nginx-session,ours-session=/path/to/bench/ours-session.sh
set -eu
: "${OURS_BIN:?set OURS_BIN to the Tarnwick binary}"
case "$PROTO" in
udp) ;;
*) exit 3 ;;
esac
mkdir -p "$WORKDIR/Tarnwick"
cat >"$WORKDIR/Tarnwick/reflectors.ini" <<CONF
[Reflectors]
Bench=

[Bench]
Enabled=1
Type=1
MappedPort=$BACKEND_PORT
MappedHost=$BACKEND_HOST
UDPSessions=1

[Bench.Bindings]
Bench.Bindings.0=

[Bench.Bindings.0]
IP=$LISTEN_HOST
Port=$LISTEN_PORT
CONF
TARNWICK_COMMON_APPDATA="$WORKDIR" "$OURS_BIN" >"$WORKDIR/ours.log" 2>&1 &
echo $! >"$PIDFILE"
