#!/usr/bin/env bash
# A real WireGuard tunnel through a UDP reflector. Three network namespaces of
# our own: the tunnel's two ends (wireguard-go in each) and, between them on
# veth links, the service program with one UDP reflector. The client end
# knows only the reflector's address; the server end learns the client's
# address from the handshake, which is the reflector's socket for it. Pings
# both ways: from the client, and then from the server on its own, which only
# a session can carry back. The same reflector in the one-answer mode must
# fail the second, or the test shows nothing.
#
# Needs root, network namespaces, /dev/net/tun, wireguard-go and wg; skipped
# (exit 77) without them.
set -euo pipefail
exe=$(readlink -f "$1")
skip() { echo "$*: skipped"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

[ "$(id -u)" = 0 ] || skip "needs root"
command -v wireguard-go >/dev/null && command -v wg >/dev/null || skip "wireguard-go or wg missing"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
tag=tw$$
ip netns add "${tag}r" 2>/dev/null || skip "network namespaces not available"

command -v python3 >/dev/null || skip "python3 missing"
umask 077
work=$(mktemp -d)
cleanup() {
    for ns in "${tag}a" "${tag}b" "${tag}r"; do
        # Every process of our namespaces, and the namespaces themselves.
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    done
    sleep 0.2
    for ns in "${tag}a" "${tag}b" "${tag}r"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
        ip netns del "$ns" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
ip netns add "${tag}a"
ip netns add "${tag}b"
nsx() { local ns=$1; shift; ip netns exec "$tag$ns" "$@"; }
for ns in a b r; do nsx "$ns" ip link set lo up; done
# a <-> r on 10.231.1.0/24, r <-> b on 10.231.2.0/24; no routing between them.
ip link add "${tag}ar" netns "${tag}a" type veth peer name "${tag}ra" netns "${tag}r"
ip link add "${tag}br" netns "${tag}b" type veth peer name "${tag}rb" netns "${tag}r"
nsx a ip addr add 10.231.1.2/24 dev "${tag}ar"
nsx r ip addr add 10.231.1.1/24 dev "${tag}ra"
nsx r ip addr add 10.231.2.1/24 dev "${tag}rb"
nsx b ip addr add 10.231.2.2/24 dev "${tag}br"
nsx a ip link set "${tag}ar" up
nsx r ip link set "${tag}ra" up
nsx r ip link set "${tag}rb" up
nsx b ip link set "${tag}br" up

wg genkey >"$work/a.key"
wg genkey >"$work/b.key"
wg pubkey <"$work/a.key" >"$work/a.pub"
wg pubkey <"$work/b.key" >"$work/b.pub"
# wireguard-go puts its control socket under /var/run/wireguard, shared by the
# namespaces: the interface names are ours alone.
for ns in a b; do
    ip netns exec "$tag$ns" env WG_PROCESS_FOREGROUND=1 wireguard-go "${tag}w$ns" >"$work/wg-$ns.log" 2>&1 &
done
for ns in a b; do
    for _ in $(seq 100); do [ -S "/var/run/wireguard/${tag}w$ns.sock" ] && break; sleep 0.05; done
    [ -S "/var/run/wireguard/${tag}w$ns.sock" ] || fail "wireguard-go in $ns did not start: $(cat "$work/wg-$ns.log")"
done
nsx b wg set "${tag}wb" listen-port 51820 private-key "$work/b.key" \
    peer "$(cat "$work/a.pub")" allowed-ips 10.77.0.1/32
nsx a wg set "${tag}wa" private-key "$work/a.key" \
    peer "$(cat "$work/b.pub")" allowed-ips 10.77.0.2/32 endpoint 10.231.1.1:51000
nsx a ip addr add 10.77.0.1/32 dev "${tag}wa"
nsx b ip addr add 10.77.0.2/32 dev "${tag}wb"
nsx a ip link set "${tag}wa" up
nsx b ip link set "${tag}wb" up
nsx a ip route add 10.77.0.2/32 dev "${tag}wa"
nsx b ip route add 10.77.0.1/32 dev "${tag}wb"

# Datagrams through the tunnel: an echo service on the server end, and a
# listener on the client end for what the server sends on its own.
cat >"$work/udp.py" <<'PY'
import socket, sys, time
mode = sys.argv[1]
if mode == "echo":  # address port
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((sys.argv[2], int(sys.argv[3])))
    while True:
        data, peer = s.recvfrom(2048)
        s.sendto(b"echo:" + data, peer)
elif mode == "ask":  # address port: an answer within the wait, retrying while the tunnel forms
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.5)
    for _ in range(16):
        s.sendto(b"hello", (sys.argv[2], int(sys.argv[3])))
        try:
            if s.recvfrom(2048)[0] == b"echo:hello":
                sys.exit(0)
        except socket.timeout:
            pass
    sys.exit(1)
elif mode == "hear":  # address port: one datagram within the wait
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((sys.argv[2], int(sys.argv[3])))
    s.settimeout(float(sys.argv[4]))
    try:
        print(s.recvfrom(2048)[0].decode())
    except socket.timeout:
        sys.exit(1)
elif mode == "tell":  # address port: a few datagrams, nothing awaited
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for _ in range(int(sys.argv[4])):
        s.sendto(b"unasked", (sys.argv[2], int(sys.argv[3])))
        time.sleep(0.3)
PY
nsx b python3 "$work/udp.py" echo 10.77.0.2 7000 &
# The server end's own datagrams to the client end, sent only once the
# one-answer mode's answer wait (2 s) for the client's last datagram is over,
# so that no forwarding socket is left waiting for them; true when they arrive.
server_reaches_client() {
    nsx a python3 "$work/udp.py" hear 10.77.0.1 7001 6 >"$work/heard.log" &
    local hearer=$!
    sleep 2.5
    nsx b python3 "$work/udp.py" tell 10.77.0.1 7001 5
    wait "$hearer" && grep -q unasked "$work/heard.log"
}

# The reflector, in the namespace between.
run_reflector() { # $1: extra settings lines
    mkdir -p "$work/data/Tarnwick"
    printf '[Reflectors]\nTunnel=\n\n[Tunnel]\nEnabled=1\nType=1\nMappedPort=51820\nMappedHost=10.231.2.2\n%b\n[Tunnel.Bindings]\nTunnel.Bindings.0=\n\n[Tunnel.Bindings.0]\nIP=10.231.1.1\nPort=51000\n' \
        "$1" >"$work/data/Tarnwick/reflectors.ini"
    ip netns exec "${tag}r" env TARNWICK_COMMON_APPDATA="$work/data" "$exe" >"$work/tarnwick.log" 2>&1 &
    reflector=$!
    for _ in $(seq 100); do
        nsx r ss -uln | grep -q '10.231.1.1:51000' && return 0
        sleep 0.05
    done
    fail "the reflector did not start: $(cat "$work/tarnwick.log")"
}
stop_reflector() {
    kill "$reflector"
    wait "$reflector" || true
}
# Both ends forget their session and the server end the client's address,
# as after a fresh start: the next datagram makes a new handshake.
reset_peers() {
    nsx b wg set "${tag}wb" peer "$(cat "$work/a.pub")" remove
    nsx b wg set "${tag}wb" peer "$(cat "$work/a.pub")" allowed-ips 10.77.0.1/32
    nsx a wg set "${tag}wa" peer "$(cat "$work/b.pub")" remove
    nsx a wg set "${tag}wa" peer "$(cat "$work/b.pub")" allowed-ips 10.77.0.2/32 endpoint 10.231.1.1:51000
}

run_reflector 'UDPSessions=1\nUDPIdleTimeout=60'
nsx a python3 "$work/udp.py" ask 10.77.0.2 7000 || fail "client to server through a session"
server_reaches_client || fail "server to client on its own through a session"
stop_reflector
echo "session mode: the tunnel carries datagrams both ways, the server's own too"

# The one-answer mode: the server's own datagrams have nowhere to go.
reset_peers
run_reflector ''
# Question and answer work here too, the handshake included.
nsx a python3 "$work/udp.py" ask 10.77.0.2 7000 || fail "client to server in the one-answer mode"
if server_reaches_client; then
    fail "the server reached the client without sessions: the test shows nothing"
fi
stop_reflector
echo "one-answer mode: the server's own datagrams are lost, as expected"
echo "PASSED"
