#!/usr/bin/env python3
"""Traffic for the systemd end-to-end test.

lowports: prints a TCP and a UDP port below 1024 that are free on loopback.
backends PORTFILE: runs a TCP echo server and a UDP echo server on loopback
  (ports chosen by the system, written to PORTFILE as "tcp udp") until killed.
clients TCPPORT UDPPORT COUNT: opens COUNT TCP connections to TCPPORT, all
  held at once, sends a distinct line on each and expects it back on that
  connection; then sends datagrams to UDPPORT and expects their answers.
  Every wait is bounded; exit status 0 when everything came back.
"""

import os
import resource
import selectors
import socket
import sys
import time

WAIT = 60
# Connections waiting for their echo at once: half the reflector's bound of
# pending outbound connects.
WAVE = 128


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def backends(port_file):
    raise_fd_limit()
    sel = selectors.DefaultSelector()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    listener.setblocking(False)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    udp.setblocking(False)
    sel.register(listener, selectors.EVENT_READ, "accept")
    sel.register(udp, selectors.EVENT_READ, "udp")
    with open(port_file + ".tmp", "w") as f:
        f.write(f"{listener.getsockname()[1]} {udp.getsockname()[1]}\n")
    os.rename(port_file + ".tmp", port_file)
    while True:
        for key, _ in sel.select():
            if key.data == "accept":
                try:
                    conn, _ = listener.accept()
                except BlockingIOError:
                    continue
                conn.setblocking(False)
                sel.register(conn, selectors.EVENT_READ, "echo")
            elif key.data == "udp":
                try:
                    data, peer = udp.recvfrom(65536)
                    udp.sendto(data, peer)
                except BlockingIOError:
                    pass
            else:
                try:
                    data = key.fileobj.recv(65536)
                except (BlockingIOError, ConnectionError):
                    data = None if isinstance(sys.exc_info()[1], BlockingIOError) else b""
                if data is None:
                    continue
                if data:
                    key.fileobj.sendall(data)
                else:
                    sel.unregister(key.fileobj)
                    key.fileobj.close()


def wait_for_echoes(sel, pending, timeout):
    """Reads what has arrived; 1 when a connection closed before its echo."""
    for key, _ in sel.select(timeout=timeout):
        s = key.fileobj
        data = s.recv(4096)
        if not data:
            print(f"connection closed early: {pending[s][0]!r}")
            return 1
        pending[s][1] += data
        if pending[s][1] == pending[s][0]:
            sel.unregister(s)
            del pending[s]
    return 0


def clients(tcp_port, udp_port, count):
    raise_fd_limit()
    deadline = time.monotonic() + WAIT
    sel = selectors.DefaultSelector()
    pending = {}
    held = []
    for i in range(count):
        # A reflector refuses clients beyond its bound of outbound connects
        # still pending, counted from the accept; a burst of 2,000 on a busy
        # machine can pass it before the connection threads run. The clients
        # open in waves instead: every connection is still held at the end.
        while len(pending) >= WAVE and time.monotonic() < deadline:
            if wait_for_echoes(sel, pending, 1):
                return 1
        s = socket.socket()
        s.settimeout(max(1, deadline - time.monotonic()))
        s.connect(("127.0.0.1", tcp_port))
        s.setblocking(False)
        line = f"client {i}\n".encode()
        s.sendall(line)
        pending[s] = [line, b""]
        sel.register(s, selectors.EVENT_READ)
        held.append(s)
    while pending and time.monotonic() < deadline:
        if wait_for_echoes(sel, pending, 1):
            return 1
    if pending:
        print(f"{len(pending)} of {count} connections got no answer")
        return 1
    print(f"{count} concurrent connections relayed")
    for s in held:
        s.close()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.settimeout(5)
    for i in range(20):
        message = f"datagram {i}".encode()
        udp.sendto(message, ("127.0.0.1", udp_port))
        answer, peer = udp.recvfrom(65536)
        if answer != message or peer[1] != udp_port:
            print(f"UDP answer {answer!r} from {peer}")
            return 1
    print("UDP relayed")
    return 0


def free_low_port(kind):
    for port in range(1000, 600, -1):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise SystemExit("no free port below 1024")


if __name__ == "__main__":
    if sys.argv[1] == "lowports":
        print(free_low_port(socket.SOCK_STREAM), free_low_port(socket.SOCK_DGRAM))
    elif sys.argv[1] == "backends":
        backends(sys.argv[2])
    else:
        sys.exit(clients(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])))
