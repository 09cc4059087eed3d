#!/bin/sh
# As ours.sh, with the UDP reflector in session mode (UDPSessions=1): the
# peer to compare it with is the bench's nginx-session forwarder.
#   OURS_BIN=build/linux/programs/Tarnwick ./bench.py --only udp-rr \
#       --forwarders direct,nginx-session,ours-session=/path/to/bench/ours-session.sh
[ "$PROTO" = udp ] || exit 3
OURS_UDP_SESSIONS=1 exec "$(dirname "$0")/ours.sh"
