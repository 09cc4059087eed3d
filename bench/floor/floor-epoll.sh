#!/bin/sh
# floorfwd in its epoll model, started as the forwarder benchmark starts a
# forwarder (LISTEN_HOST, LISTEN_PORT, BACKEND_HOST, BACKEND_PORT, WORKDIR,
# PIDFILE, PROTO=tcp). FLOOR_OPTS replaces the default options (see
# floorfwd.c); one thread, the last block sent with its FIN.
set -eu
[ "$PROTO" = tcp ] || exit 3
dir=$(cd "$(dirname "$0")" && pwd)
make -s -C "$dir" floorfwd >&2
"$dir/floorfwd" -m epoll ${FLOOR_OPTS--c} "$LISTEN_HOST" "$LISTEN_PORT" "$BACKEND_HOST" "$BACKEND_PORT" \
    >"$WORKDIR/floorfwd.log" 2>&1 &
echo $! >"$PIDFILE"
