#!/bin/sh
# floorfwd in its io_uring completion model, started as the forwarder
# benchmark starts a forwarder (see floor-epoll.sh). FLOOR_OPTS replaces the
# default options (see floorfwd.c); one thread, single issuer with deferred
# task work, multishot accept, the last block sent with its FIN.
set -eu
[ "$PROTO" = tcp ] || exit 3
dir=$(cd "$(dirname "$0")" && pwd)
make -s -C "$dir" floorfwd >&2
"$dir/floorfwd" -m uring ${FLOOR_OPTS--c -D} "$LISTEN_HOST" "$LISTEN_PORT" "$BACKEND_HOST" "$BACKEND_PORT" \
    >"$WORKDIR/floorfwd.log" 2>&1 &
echo $! >"$PIDFILE"
